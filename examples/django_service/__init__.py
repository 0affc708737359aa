"""A Django project guarded by Kavex: settings, the start-up registration, views."""
