"""One administrator's statement on a database, outside the store under test: the faults an
operator makes (terminating sessions, changing settings) and the counts a test reads back."""

from __future__ import annotations

import psycopg2


def admin(dsn: str, statement: str) -> int:
    """Run ``statement`` in autocommit on ``dsn``; the first column of its first row, or 0."""
    connection = psycopg2.connect(dsn)
    try:
        connection.autocommit = True
        with connection.cursor() as cursor:
            cursor.execute(statement)
            return int(cursor.fetchone()[0]) if cursor.description else 0
    finally:
        connection.close()
