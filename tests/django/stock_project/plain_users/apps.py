from __future__ import annotations

from django.apps import AppConfig


class PlainUsersConfig(AppConfig):
    name = "tests.django.stock_project.plain_users"
    label = "plain_users"
