from __future__ import annotations

from django.contrib.auth.models import AbstractUser
from django.db import models


class User(AbstractUser):
    """A project user model whose link field keeps the principal's id as a UUID."""

    kavex_id = models.UUIDField(null=True, blank=True, unique=True)

    class Meta:
        app_label = "uuid_users"
