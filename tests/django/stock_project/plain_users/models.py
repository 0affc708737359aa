from __future__ import annotations

from django.contrib.auth.models import AbstractBaseUser, PermissionsMixin, UserManager
from django.db import models


class User(AbstractBaseUser, PermissionsMixin):
    """A project user model of its own, as Django's documentation shows one: a username and a
    name, no address and no active flag of its own (``AbstractBaseUser``'s is always true)."""

    username = models.CharField(max_length=150, unique=True)
    first_name = models.CharField(max_length=150, blank=True)

    objects = UserManager()

    USERNAME_FIELD = "username"

    class Meta:
        app_label = "plain_users"
