"""A small Django project for the integration's tests: a user model with ``kavex_id`` and views."""
