"""The integration's own table: which Kavex principal each mirrored Django user belongs to.

A Django user is linked to one principal (its organisation and its Kavex id) for as long as
both exist; the link is what the user synchroniser finds a returning principal's Django user
by, whatever the project's user model holds.
"""

from __future__ import annotations

from django.conf import settings
from django.db import models

__all__ = ["UserLink"]


class UserLink(models.Model):
    """The principal a Django user mirrors: one principal per Django user, one Django user per
    principal."""

    organization_id = models.CharField(max_length=255)
    kavex_id = models.CharField(max_length=255)
    user = models.OneToOneField(
        settings.AUTH_USER_MODEL, on_delete=models.CASCADE, related_name="+"
    )
    linked_at = models.DateTimeField(auto_now_add=True)

    class Meta:
        app_label = "kavex_django"
        db_table = "kavex_django_user_link"
        constraints = [
            models.UniqueConstraint(
                fields=["organization_id", "kavex_id"], name="kavex_django_user_link_principal"
            )
        ]

    def __str__(self) -> str:
        return f"{self.organization_id}/{self.kavex_id} -> {self.user_id}"
