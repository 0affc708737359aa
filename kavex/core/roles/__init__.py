"""The standard roles, their hierarchy and the provider role mappings."""
