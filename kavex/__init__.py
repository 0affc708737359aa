"""Kavex: pluggable identity and access management for Python web services."""
