"""Settings of the benchmark's Django project, read from the environment the benchmark sets.

``KAVEX_BENCH_MIDDLEWARE`` is "readme" for the four Kavex middlewares of the documented
settings, anything else for none. The gateway is the documented example's, registered by its
application at start-up. The database is the benchmark's own, connected as Django's
documentation advises for the server (``KAVEX_BENCH_SERVER``): under gunicorn's threads
persistent connections; under an ASGI server, where every request runs its synchronous
code in a thread of its own, Django's connection pool when psycopg 3 is installed, else a
connection per request (persistent ones would pile up, one per request thread).
"""

import os

from sqlalchemy.engine import make_url

from bench.django_site import CAN_POOL
from examples.django_service.settings import KAVEX, REST_FRAMEWORK
from examples.django_service.settings import MIDDLEWARE as README_MIDDLEWARE

_database = make_url(os.environ["KAVEX_DATABASE_URL"])

SECRET_KEY = os.environ["DJANGO_SECRET_KEY"]
ALLOWED_HOSTS = ["127.0.0.1", "localhost"]
ROOT_URLCONF = "bench.django_site.urls"
INSTALLED_APPS = [
    "django.contrib.contenttypes",
    "django.contrib.auth",
    "rest_framework",
    "rest_framework.authtoken",  # the peer: the REST framework's own token authentication
    "kavex.django",
    "examples.django_service.apps.ServiceConfig",  # registers the gateway at start-up
]
MIDDLEWARE = README_MIDDLEWARE if os.environ.get("KAVEX_BENCH_MIDDLEWARE") == "readme" else []
DATABASES = {
    "default": {
        "ENGINE": "django.db.backends.postgresql",
        "NAME": _database.database,
        "USER": _database.username,
        "PASSWORD": _database.password or "",
        "HOST": _database.host,
        "PORT": _database.port,
    }
}
if os.environ.get("KAVEX_BENCH_SERVER") != "uvicorn":
    DATABASES["default"]["CONN_MAX_AGE"] = None
elif CAN_POOL:
    DATABASES["default"]["OPTIONS"] = {"pool": True}
USE_TZ = True
__all__ = ["KAVEX", "REST_FRAMEWORK"]
