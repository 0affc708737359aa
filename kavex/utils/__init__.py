"""Utility functions used throughout the library."""

__all__: list[str] = []
