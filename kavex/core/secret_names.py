"""Whether a name (of a field, a setting, a query parameter) says that its value is a secret.

Texts meant for people (a validation answer, a URL shown in a message) leave such values out;
a name is taken for a secret's rather than risk showing one.
"""

from __future__ import annotations

import re

__all__ = ["names_a_secret"]

_SECRET_NAME = re.compile(r"pass|secret|token|key|credential|authorization|cookie", re.IGNORECASE)


def names_a_secret(name: object) -> bool:
    """Whether ``name`` (password, sslpassword, client_secret, api_key, access_token,
    authorization...) is the name of a value that may be a secret; a name that is no text
    (a list index) names none."""
    return isinstance(name, str) and _SECRET_NAME.search(name) is not None
