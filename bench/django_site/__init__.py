"""The Django project ``bench.django_guards`` serves: the REST framework's own token
authentication beside every Kavex guard, with or without the documented Kavex middlewares."""

from importlib.util import find_spec

# Django's own connection pool needs psycopg 3 and its pool package.
CAN_POOL = bool(find_spec("psycopg") and find_spec("psycopg_pool"))
