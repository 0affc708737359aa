"""The versioned ciphertext form and the contract's concrete members."""

from __future__ import annotations

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kavex.core.exceptions import ConfigurationError
from kavex.providers.native.crypto import AesGcmEncryption, EncryptionBackend, VersionedFernet
from kavex.providers.native.crypto.encryption_backend import ENCRYPTED_PATTERN, parse_versioned

ARABIC_INDIC_TWO = "\u0662"


@pytest.fixture
def keys() -> dict[int, str]:
    return {1: VersionedFernet.generate_key(), 2: VersionedFernet.generate_key()}


@pytest.fixture
def backend(keys: dict[int, str]) -> VersionedFernet:
    """Keys 1 and 2, active 2: the contract's members need no other backend."""
    return VersionedFernet(keys, active_version=2)


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (None, False),
        ("", False),
        ("v1:x", True),
        ("v1:", False),
        ("V1:x", False),
        (" v1:x", False),
        ("v:x", False),
        ("v-1:x", False),
        ("v1:a:b", True),
        ("v1:abc\n", True),
        ("v1:abc\n\n", False),
        ("v1:ab\ncd", False),
        ("v1:ab\rcd", True),
        (b"v1:x", False),
        (12, False),
    ],
)
def test_is_encrypted_looks_at_the_form_only(value: object, expected: bool) -> None:
    assert EncryptionBackend.is_encrypted(value) is expected  # type: ignore[arg-type]


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("v1:x", True),
        ("v2:x", False),
        ("v3:x", True),
        ("v02:x", False),
        ("v0:x", True),
        (f"v{ARABIC_INDIC_TWO}:x", False),
        ("hello", True),
        ("", True),
        ("v2:", True),
        # Digit runs too long to read name no version; they never land on the active one.
        ("v" + "2" * 700 + ":x", True),
        ("v" + "9" * 5000 + ":x", True),
    ],
)
def test_needs_reencryption_against_active_version_two(
    backend: VersionedFernet, text: str, expected: bool
) -> None:
    assert backend.needs_reencryption(text) is expected


def test_payload_runs_from_the_first_colon() -> None:
    assert parse_versioned("v1:a:b") == (1, "1", "a:b")
    assert parse_versioned("v1:abc\n") == (1, "1", "abc")
    assert parse_versioned(f"v{ARABIC_INDIC_TWO}:x") == (2, ARABIC_INDIC_TWO, "x")
    assert ENCRYPTED_PATTERN.pattern == r"^v(\d+):(.+)$"


def test_reencrypt_rewrites_under_the_active_version(
    keys: dict[int, str], backend: VersionedFernet
) -> None:
    old = VersionedFernet({1: keys[1]}, active_version=1)
    stored = old.encrypt("secret")
    moved = backend.reencrypt(stored)
    assert moved.startswith("v2:") and backend.decrypt(moved) == "secret"
    again = backend.reencrypt(moved)
    assert again != moved and again.startswith("v2:") and backend.decrypt(again) == "secret"


def test_reencrypt_passes_on_refusals(backend: VersionedFernet) -> None:
    stored = backend.encrypt("secret")
    with pytest.raises(ConfigurationError, match="does not support Associated"):
        backend.reencrypt(stored, aad=b"context")
    with pytest.raises(ConfigurationError, match="Invalid encrypted format"):
        backend.reencrypt("plain")


def test_supports_aad_defaults_to_false(backend: VersionedFernet) -> None:
    assert backend.supports_aad is False


def test_a_backend_missing_a_member_cannot_be_built() -> None:
    class Partial(EncryptionBackend):
        def encrypt(self, plaintext: str, *, aad: bytes | None = None) -> str:
            return plaintext

    with pytest.raises(TypeError):
        Partial()  # type: ignore[abstract]


@settings(derandomize=True, max_examples=200, database=None)
@given(st.text(alphabet=st.sampled_from("v0123456789:\n\r-xV" + ARABIC_INDIC_TWO), max_size=12))
def test_the_form_matches_its_definition(text: str) -> None:
    parsed = parse_versioned(text)
    body = text[:-1] if text.endswith("\n") else text
    head, colon, payload = body.partition(":")
    expected = (
        body.startswith("v")
        and len(head) > 1
        and head[1:].isdecimal()
        and bool(colon)
        and payload != ""
        and "\n" not in payload
    )
    assert (parsed is not None) is expected
    assert EncryptionBackend.is_encrypted(text) is expected
    if parsed is not None:
        assert parsed[0] == int(head[1:]) and parsed[2] == payload


@pytest.mark.parametrize("backend_type", [VersionedFernet, AesGcmEncryption])
@settings(derandomize=True, max_examples=150, database=None)
@given(text=st.text(max_size=80))
def test_any_stored_text_is_refused_with_the_backends_error(
    backend_type: type[VersionedFernet] | type[AesGcmEncryption], text: str
) -> None:
    backend = backend_type.from_single_key(backend_type.generate_key())
    sound = backend.encrypt("secret")
    for candidate in (text, f"v1:{text}", sound[:30] + text, sound + text):
        try:
            backend.decrypt(candidate)
        except ConfigurationError:
            pass
