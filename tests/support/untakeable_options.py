"""Options of a database URL's query that the store's driver cannot take, for the tests of every
entry point that reads a URL: the store, its checks and the command line refuse each alike.

Each row is the query, the option its refusal names and what the refusal says to set; every
value that must not be shown holds "Qs7".
"""

from __future__ import annotations

__all__ = ["UNTAKEABLE"]

UNTAKEABLE = [
    ("statement_cache_size=0", "statement_cache_size", "KAVEX_DATABASE_POOLER=transaction"),
    (
        "prepared_statement_cache_size=0&statement_cache_size=0",
        "statement_cache_size",
        "KAVEX_DATABASE_POOLER=transaction",
    ),
    ("command_timeout=5", "command_timeout", "KAVEX_DATABASE_STATEMENT_TIMEOUT"),
    ("connect_timeout=3", "connect_timeout", "KAVEX_DATABASE_CONNECT_TIMEOUT"),
    ("sslmode=require", "sslmode", "ssl=<mode>"),
    ("application_name=kx", "application_name", "the driver takes only"),
    ("password=Qs7-tail-secret&options=-c%20x%3Dy", "options", "the driver takes only"),
    ("ssl=maybe", "ssl", "verify-full"),
    # Names it takes, with values it cannot use: each failed every connection later.
    ("target_session_attrs=Qs7-bogus", "target_session_attrs", "prefer-standby"),
    ("gsslib=disable", "gsslib", "gssapi, sspi"),
    ("user=app&user=Qs7-other", "user", "more than once"),
    ("port=Qs7", "port", "from 1 to 65535"),
    ("port=70000", "port", "from 1 to 65535"),
    ("prepared_statement_cache_size=Qs7", "prepared_statement_cache_size", "whole number"),
]
