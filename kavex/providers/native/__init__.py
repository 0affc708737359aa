"""The native provider: everything kept in its own PostgreSQL schema."""
