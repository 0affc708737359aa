from __future__ import annotations

from django.contrib.auth.models import AbstractUser
from django.db import models


class KavexTestUser(AbstractUser):
    """A project user model that stores the identity id it is linked to."""

    kavex_id = models.CharField(max_length=64, null=True, blank=True, unique=True)

    class Meta:
        app_label = "project"
