"""The administration command line's support: the secret stores it keeps generated keys in."""
