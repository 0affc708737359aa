"""The framework-agnostic core of Kavex: gateway, exceptions, records, protocols and roles."""
