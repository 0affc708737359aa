"""The data records, enumerations, type aliases and audit event factories of Kavex."""
