"""Settings of the stock-user-model project: its database and the native store's come from the
environment. With ``STOCK_PROJECT_USER_MODEL=uuid`` the project's user model is one whose link
field is a UUID (``uuid_users``) instead of Django's own; with ``plain`` one of its own with
no address and no active flag (``plain_users``). With ``STOCK_PROJECT_SQLITE`` set
to a file's path the project's database is that SQLite file instead of PostgreSQL's;
``STOCK_PROJECT_CACHE_USER_SECONDS`` sets how long the user mirror caches a pairing. With
``STOCK_PROJECT_STACK_AUTH`` set (a JSON object of a Stack Auth configuration's values) the
gateway is Stack Auth's instead of the native store's; ``STOCK_PROJECT_LINK_BY_EMAIL`` (a JSON
list) names the organisations whose principals may take the project's accounts by address."""

from __future__ import annotations

import json
import os

SECRET_KEY = "kavex-django-stock-project"
DEBUG = False
ALLOWED_HOSTS = ["127.0.0.1"]
INSTALLED_APPS = [
    "django.contrib.contenttypes",
    "django.contrib.auth",
    "kavex.django",
    "tests.django.stock_project.apps.StockProjectConfig",
]
if os.environ.get("STOCK_PROJECT_USER_MODEL") == "uuid":
    INSTALLED_APPS.append("tests.django.stock_project.uuid_users.apps.UuidUsersConfig")
    AUTH_USER_MODEL = "uuid_users.User"
elif os.environ.get("STOCK_PROJECT_USER_MODEL") == "plain":
    INSTALLED_APPS.append("tests.django.stock_project.plain_users.apps.PlainUsersConfig")
    AUTH_USER_MODEL = "plain_users.User"
AUTHENTICATION_BACKENDS = ["kavex.django.backends.KavexBackend"]
DATABASES = {
    "default": {
        "ENGINE": "django.db.backends.postgresql",
        "NAME": os.environ.get("STOCK_PROJECT_DATABASE", ""),
        "HOST": os.environ.get("STOCK_PROJECT_DATABASE_HOST", ""),
        "PORT": os.environ.get("STOCK_PROJECT_DATABASE_PORT", ""),
        "USER": os.environ.get("STOCK_PROJECT_DATABASE_USER", ""),
        "PASSWORD": os.environ.get("STOCK_PROJECT_DATABASE_PASSWORD", ""),
    }
}
if os.environ.get("STOCK_PROJECT_SQLITE"):
    DATABASES = {
        "default": {
            "ENGINE": "django.db.backends.sqlite3",
            "NAME": os.environ["STOCK_PROJECT_SQLITE"],
        }
    }
KAVEX = {"CACHE_USER_SECONDS": int(os.environ.get("STOCK_PROJECT_CACHE_USER_SECONDS", "300"))}
if "STOCK_PROJECT_LINK_BY_EMAIL" in os.environ:
    KAVEX["MIRROR_LINK_BY_EMAIL_ORGANIZATIONS"] = json.loads(
        os.environ["STOCK_PROJECT_LINK_BY_EMAIL"]
    )
# Sessions in signed cookies: the project needs no session table.
SESSION_ENGINE = "django.contrib.sessions.backends.signed_cookies"
MIDDLEWARE = [
    "kavex.django.exceptions.KavexExceptionMiddleware",
    "django.contrib.sessions.middleware.SessionMiddleware",
    "django.contrib.auth.middleware.AuthenticationMiddleware",
]
ROOT_URLCONF = "tests.django.stock_project.urls"
USE_TZ = True
