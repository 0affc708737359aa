"""The libraries of the ``native`` extra, checked as the native store is first imported: one
missing ends the import with one line naming the extra, not a traceback deep in a mixin."""

from __future__ import annotations

from importlib.util import find_spec

# Import names of what the extra installs.
_LIBRARIES = ("sqlalchemy", "asyncpg", "psycopg2", "alembic", "bcrypt", "argon2", "passlib", "idna")


def _found(name: str) -> bool:
    try:
        return find_spec(name) is not None
    except (ImportError, ValueError):  # a finder that refuses the name, a broken install
        return False


_missing = [name for name in _LIBRARIES if not _found(name)]
if _missing:
    raise ImportError(
        f"The native store needs {', '.join(_missing)}, which it does not find: "
        "pip install 'kavex[native]'",
        name=_missing[0],
    )
