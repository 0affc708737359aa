"""The integration's own table: which Kavex principal each mirrored Django user belongs to.

A Django user is linked to one principal (its organisation and its Kavex id) for as long as
both exist; the link is what the user synchroniser finds a returning principal's Django user
by, whatever the project's user model holds. It also records whether the mirror itself made
the Django user inactive (for an inactive principal): only then does the mirror make it active
again, so that a user the project deactivated stays so.
"""

from __future__ import annotations

from django.conf import settings
from django.db import models

from kavex.core.subject_ids import MAX_SUBJECT_LENGTH

__all__ = ["UserLink"]


class UserLink(models.Model):
    """The principal a Django user mirrors: one principal per Django user, one Django user per
    principal."""

    # As long as any id an identity record may carry.
    organization_id = models.CharField(max_length=MAX_SUBJECT_LENGTH)
    kavex_id = models.CharField(max_length=MAX_SUBJECT_LENGTH)
    user = models.OneToOneField(
        settings.AUTH_USER_MODEL, on_delete=models.CASCADE, related_name="kavex_user_link"
    )
    linked_at = models.DateTimeField(auto_now_add=True)
    deactivated_by_mirror = models.BooleanField(default=False)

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
