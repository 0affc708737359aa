"""The Django application "kavex.django"."""

from __future__ import annotations

from django.apps import AppConfig


class KavexConfig(AppConfig):
    name = "kavex.django"
    label = "kavex_django"
    verbose_name = "Kavex Django Integration"
    default_auto_field = "django.db.models.BigAutoField"

    def ready(self) -> None:
        # Settings load on first use and the project registers its own gateway in its own
        # ready(): nothing is read or built here.
        import kavex.django.conf  # noqa: F401
