"""Reads a JWS in compact form once: one split, one strict base64url decode per segment.

The refusals and their texts are PyJWT's own (its exception classes, its wording), so a
proof is refused exactly as PyJWT's reader refuses it, without reading the text twice.
"""

from __future__ import annotations

import base64
import json
from typing import Any, NamedTuple

import jwt

__all__ = ["CompactJWS", "decode_json_object", "parse_compact", "read_claims"]

_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
# A segment of 4n+2 (4n+3) characters carries 4 (2) unused bits in its last character; the
# canonical encoding writes them as zero, so only these last characters are canonical.
_CANONICAL_LAST = {
    2: frozenset(_ALPHABET[value] for value in range(0, 64, 16)),
    3: frozenset(_ALPHABET[value] for value in range(0, 64, 4)),
}
_MAX_PADDING = 2
_JSON = json.JSONDecoder()
# After an opening brace, a NUL byte makes json.loads read UTF-16 or UTF-32; nothing after it,
# a text too short to have its encoding looked for.
_NOT_UTF8_SECOND = frozenset({b"", b"\x00"})
# The only critical header extension that the reader understands (RFC 7797).
_SUPPORTED_CRIT = frozenset({"b64"})


class CompactJWS(NamedTuple):
    """The decoded parts of a compact JWS; nothing in them is verified yet."""

    header: dict[str, Any]
    payload: bytes
    signing_input: bytes
    signature: bytes


def parse_compact(token: str | bytes) -> CompactJWS:
    """Split and decode ``token``; raises ``jwt.InvalidTokenError`` (a ``DecodeError`` for
    the layout, the encoding and the header JSON) with PyJWT's text."""
    if isinstance(token, str):
        # Characters outside ASCII are never base64url: the segment check refuses their bytes.
        token = token.encode("utf-8", "surrogatepass")
    if not isinstance(token, bytes):
        raise jwt.DecodeError(f"Invalid token type. Token must be a {bytes}")
    signing_input, dot, signature_segment = token.rpartition(b".")
    header_segment, inner_dot, payload_segment = signing_input.partition(b".")
    if not dot or not inner_dot:
        raise jwt.DecodeError("Not enough segments")
    header = decode_json_object(_decode_segment(header_segment, "header"), "header")
    if header.get("b64", True) is False:
        # A detached payload (RFC 7797) leaves the segment empty; nothing in it is decoded.
        if payload_segment:
            raise jwt.DecodeError("Payload segment must be empty when 'b64' is false.")
        payload = b""
    else:
        payload = _decode_segment(payload_segment, "payload")
    signature = _decode_segment(signature_segment, "crypto")
    _validate_header(header)
    return CompactJWS(header, payload, signing_input, signature)


def read_claims(token: str) -> dict[str, Any]:
    """The claims (payload object) of a compact JWS, nothing else of it decoded or verified:
    for routing a token another check has verified or will verify."""
    data = token.encode("utf-8", "surrogatepass") if isinstance(token, str) else token
    parts = data.split(b".")
    if len(parts) != 3:
        raise jwt.DecodeError("Not enough segments" if len(parts) < 3 else "Invalid token")
    return decode_json_object(_decode_segment(parts[1], "payload"), "payload")


def _decode_segment(segment: bytes, name: str) -> bytes:
    # Up to two trailing "=" are tolerated when they complete a multiple of four; anything
    # outside the alphabet, an impossible length or a non-canonical last character is not.
    stripped = segment.rstrip(b"=")
    padding = len(segment) - len(stripped)
    remainder = len(stripped) % 4
    if (
        padding > _MAX_PADDING
        or (padding and len(segment) % 4)
        or remainder == 1
        or stripped.translate(None, _ALPHABET)
        or (remainder and stripped[-1] not in _CANONICAL_LAST[remainder])
    ):
        raise jwt.DecodeError(f"Invalid {name} padding")
    return base64.urlsafe_b64decode(stripped + b"=" * (-remainder % 4))


def decode_json_object(data: bytes, name: str) -> dict[str, Any]:
    """The JSON object that ``data`` holds; ``jwt.DecodeError`` naming the ``name`` part
    otherwise (nesting too deep to read included)."""
    try:
        if data[:1] == b"{" and data[1:2] not in _NOT_UTF8_SECOND:
            # What json.loads finds for bytes that begin so (UTF-8, no byte order mark), without
            # its search for the encoding: every token is read at every request.
            value = _JSON.decode(data.decode("utf-8", "surrogatepass"))
        else:
            value = json.loads(data)
    except (ValueError, RecursionError) as exc:
        raise jwt.DecodeError(f"Invalid {name} string: {exc}") from exc
    if not isinstance(value, dict):
        raise jwt.DecodeError(f"Invalid {name} string: must be a json object")
    return value


def _validate_header(header: dict[str, Any]) -> None:
    if "kid" in header and not isinstance(header["kid"], str):
        raise jwt.InvalidTokenError("Key ID header parameter must be a string")
    if "crit" not in header:
        return
    crit = header["crit"]
    if not isinstance(crit, list) or not crit:
        raise jwt.InvalidTokenError("Invalid 'crit' header: must be a non-empty list")
    for extension in crit:
        if not isinstance(extension, str):
            raise jwt.InvalidTokenError("Invalid 'crit' header: values must be strings")
        if extension not in _SUPPORTED_CRIT:
            raise jwt.InvalidTokenError(f"Unsupported critical extension: {extension}")
        if extension not in header:
            raise jwt.InvalidTokenError(f"Critical extension '{extension}' is missing from headers")
