"""Read a table's shape from PostgreSQL's own catalogue, for comparing schemas in tests."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

_COLUMNS = """
SELECT a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull,
       pg_get_expr(d.adbin, d.adrelid)
FROM pg_attribute a
LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
WHERE a.attrelid = %(rel)s::regclass AND a.attnum > 0 AND NOT a.attisdropped
ORDER BY a.attnum
"""

_CONSTRAINTS = """
SELECT c.conname, c.contype,
       ARRAY(SELECT att.attname FROM unnest(c.conkey) WITH ORDINALITY k(num, pos)
             JOIN pg_attribute att ON att.attrelid = c.conrelid AND att.attnum = k.num
             ORDER BY k.pos),
       c.confrelid::regclass::text,
       ARRAY(SELECT att.attname FROM unnest(c.confkey) WITH ORDINALITY k(num, pos)
             JOIN pg_attribute att ON att.attrelid = c.confrelid AND att.attnum = k.num
             ORDER BY k.pos),
       c.confdeltype
FROM pg_constraint c
WHERE c.conrelid = %(rel)s::regclass
"""

# Indexes of their own, not the ones backing a primary key or unique constraint; a key that is
# an expression is given as the expression.
_INDEXES = """
SELECT ic.relname, i.indisunique,
       ARRAY(SELECT coalesce(att.attname::text, pg_get_indexdef(i.indexrelid, k.pos::int, true))
             FROM unnest(i.indkey) WITH ORDINALITY k(num, pos)
             LEFT JOIN pg_attribute att ON att.attrelid = i.indrelid AND att.attnum = k.num
             ORDER BY k.pos),
       pg_get_expr(i.indpred, i.indrelid)
FROM pg_index i JOIN pg_class ic ON ic.oid = i.indexrelid
WHERE i.indrelid = %(rel)s::regclass
  AND NOT EXISTS (SELECT 1 FROM pg_constraint c WHERE c.conindid = i.indexrelid)
"""

_ON_DELETE = {
    "a": "NO ACTION",
    "r": "RESTRICT",
    "c": "CASCADE",
    "n": "SET NULL",
    "d": "SET DEFAULT",
}


@dataclass(frozen=True)
class TableShape:
    """What the catalogue says of one table; constraints named by the server keep no name."""

    columns: tuple[tuple[str, str, bool, str | None], ...]  # name, type, not null, default
    primary_key: tuple[str, ...]
    foreign_keys: frozenset[tuple[tuple[str, ...], str, tuple[str, ...], str]]
    unique_constraints: frozenset[tuple[str | None, tuple[str, ...]]]
    indexes: frozenset[tuple[str, bool, tuple[str, ...], str | None]]  # name, unique, cols, where


def _own_name(name: str, table: str, columns: list[str], suffix: str) -> str | None:
    """None for a name the server made up (``<table>_<cols>_<suffix>``), else the name."""
    generated = f"{table}_{'_'.join(columns)}_{suffix}"
    return None if name == generated[:63] else name


def describe_table(conn: Any, schema: str, table: str) -> TableShape:
    """The shape of ``schema.table`` on a psycopg2 connection."""
    rel = {"rel": f"{schema}.{table}"}
    with conn.cursor() as cur:
        cur.execute(_COLUMNS, rel)
        columns = tuple((n, t, nn, d) for n, t, nn, d in cur.fetchall())
        cur.execute(_CONSTRAINTS, rel)
        constraints = cur.fetchall()
        cur.execute(_INDEXES, rel)
        indexes = frozenset((n, u, tuple(c), w) for n, u, c, w in cur.fetchall())
    primary_key: tuple[str, ...] = ()
    foreign_keys = set()
    uniques = set()
    for name, kind, cols, target, target_cols, on_delete in constraints:
        if kind == "p":
            primary_key = tuple(cols)
        elif kind == "f":
            ref = target.rsplit(".", 1)[-1]
            foreign_keys.add((tuple(cols), ref, tuple(target_cols), _ON_DELETE[on_delete]))
        elif kind == "u":
            uniques.add((_own_name(name, table, cols, "key"), tuple(cols)))
    return TableShape(columns, primary_key, frozenset(foreign_keys), frozenset(uniques), indexes)


def table_names(conn: Any, schema: str) -> set[str]:
    with conn.cursor() as cur:
        cur.execute(
            "SELECT tablename FROM pg_tables WHERE schemaname = %(schema)s", {"schema": schema}
        )
        return {row[0] for row in cur.fetchall()}
