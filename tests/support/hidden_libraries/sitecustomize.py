"""Loaded by a Python process started with this folder on PYTHONPATH: the top-level packages
named in KAVEX_TEST_HIDDEN (comma-separated) cannot be found or imported, as where their
extra is not installed."""

import os
import sys

HIDDEN = {name for name in os.environ.get("KAVEX_TEST_HIDDEN", "").split(",") if name}


class _Hidden:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] in HIDDEN:
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
        return None


sys.meta_path.insert(0, _Hidden())
