"""The native provider's base and capability mixins."""
