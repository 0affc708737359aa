"""The numbered schema versions of the native store.

Each module is named "v", the version in three digits with leading zeros, "_" and a
short description in lower-case words joined by "_" (for example ``v001_initial_schema``),
and defines one ``BaseMigration`` subclass. The runner loads every module here whose
name begins with "v".
"""
