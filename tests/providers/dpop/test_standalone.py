from __future__ import annotations

import asyncio
import base64
import json
import logging

import pytest
from hypothesis import example, given
from hypothesis import strategies as st

from kavex.client import DPoPClient
from kavex.core.protocols.dpop import DPoPProvider
from kavex.core.types.dpop import DPoPConfig
from kavex.core.types.result import ErrorCode
from kavex.providers.dpop import StandaloneDPoPProvider
from tests.support.dpop import PROPERTIES, ProofKey
from tests.support.hostile_dpop import any_proofs, json_values, urls

URL = "https://api.example.com/orders"
JKT = "0ZcOCORZNYy-DWpqq30jZyJGHTN0d2HglBV3uiguA4I"
UNDECODABLE = "Cannot decode access token for binding validation"
NO_CNF = "Access token has no cnf claim (not DPoP-bound)"
NO_JKT = "Access token cnf claim has no jkt field"
MISMATCH = "DPoP key thumbprint does not match token binding"


def _segment(payload: object) -> str:
    return base64.urlsafe_b64encode(json.dumps(payload).encode()).rstrip(b"=").decode()


def _token(payload: object) -> str:
    return f"eyJhbGciOiJIUzI1NiJ9.{_segment(payload)}.c2ln"


def _padded_to(length: int) -> str:
    """A payload segment of ``length`` characters once its padding is stripped."""
    for filler in range(64):
        segment = _segment({"cnf": {"jkt": JKT}, "f": "x" * filler})
        if len(segment) % 4 == length % 4:
            return segment
    raise AssertionError


# The standard alphabet in place of the URL-safe one decodes as well.
STD_ALPHABET = _segment({"cnf": {"jkt": JKT}, "p": ">>>???"}).replace("-", "+").replace("_", "/")
assert "+" in STD_ALPHABET and "/" in STD_ALPHABET


def test_defaults():
    provider = StandaloneDPoPProvider()
    assert provider.config == DPoPConfig()
    assert (provider._nonce_manager.lifetime, provider._nonce_manager.leeway) == (900, 30)
    replay = provider._replay_cache
    assert (replay.ttl, replay.max_size, replay.max_per_key) == (600, 100000, 10000)
    assert isinstance(provider, DPoPProvider)


def test_store_lifetimes_and_bounds_come_from_config():
    provider = StandaloneDPoPProvider(
        DPoPConfig(
            nonce_lifetime=60, jti_cache_ttl=400, jti_cache_max_size=50, jti_cache_max_per_key=5
        )
    )
    replay = provider._replay_cache
    assert (provider._nonce_manager.lifetime, replay.ttl) == (60, 400)
    assert (replay.max_size, replay.max_per_key) == (50, 5)


async def test_health_check_reports_healthy():
    assert await StandaloneDPoPProvider().health_check() is True


async def test_client_proof_passes_once_then_is_a_replay():
    provider = StandaloneDPoPProvider(DPoPConfig(nonce_enabled=False))
    client = DPoPClient()
    token = _token({"sub": "u1", "cnf": {"jkt": client.jwk_thumbprint}})
    proof = client.create_proof("post", f"{URL}?page=1", access_token=token)

    result = await provider.validate_dpop_proof(
        dpop_proof=proof, http_method="POST", http_uri=URL, access_token=token
    )
    assert result.is_ok
    assert result.value.jwk_thumbprint == client.jwk_thumbprint
    binding = await provider.validate_token_binding(
        access_token=token, jwk_thumbprint=result.value.jwk_thumbprint
    )
    assert binding.is_ok and binding.value is True

    again = await provider.validate_dpop_proof(proof, "POST", URL, token)
    assert (again.error.code, again.error.message) == (
        ErrorCode.INVALID_DPOP_PROOF,
        "DPoP proof jti has already been used (replay detected)",
    )


@pytest.mark.parametrize("algorithm", ["ES256", "ES384"])
async def test_issued_nonce_serves_every_proof_within_its_lifetime(algorithm):
    provider = StandaloneDPoPProvider()
    client = DPoPClient(algorithm)
    missing = await provider.validate_dpop_proof(client.create_proof("GET", URL), "GET", URL)
    assert (missing.error.code, missing.error.message) == (
        ErrorCode.DPOP_NONCE_REQUIRED,
        "Server nonce required in DPoP proof",
    )
    nonce = await provider.generate_nonce()
    for _ in range(2):
        accepted = await provider.validate_dpop_proof(
            client.create_proof("GET", URL, nonce=nonce), "GET", URL
        )
        assert accepted.is_ok and accepted.value.nonce == nonce
    # Young enough: the answer sends no other.
    assert await provider.renewed_nonce(nonce) is None
    wrong = await provider.validate_dpop_proof(
        client.create_proof("GET", URL, nonce=nonce + "x"), "GET", URL
    )
    assert (wrong.error.code, wrong.error.message) == (
        ErrorCode.DPOP_NONCE_REQUIRED,
        "Invalid or expired server nonce",
    )


async def test_providers_of_one_secret_share_their_nonces_and_others_do_not():
    secret = "the deployment's secret, thirty-two characters or more"
    provider = StandaloneDPoPProvider(DPoPConfig(nonce_secret=secret))
    sibling = StandaloneDPoPProvider(DPoPConfig(nonce_secret=secret))
    nonce = await provider.generate_nonce()
    assert await sibling.validate_nonce(nonce) is True
    assert await provider.validate_nonce(nonce) is True  # checking spends nothing
    assert await StandaloneDPoPProvider().validate_nonce(nonce) is False
    proof = DPoPClient().create_proof("GET", URL, nonce=nonce)
    assert (await sibling.validate_dpop_proof(proof, "GET", URL)).is_ok


async def _provider_and_nonce_with_url_safe_characters() -> tuple[StandaloneDPoPProvider, str]:
    """A provider and a nonce of its holding both "-" and "_", which the standard alphabet
    spells "+" and "/"; each provider draws its own key, so a few give one."""
    for _ in range(500):
        provider = StandaloneDPoPProvider()
        nonce = await provider.generate_nonce()
        if "-" in nonce and "_" in nonce:
            return provider, nonce
    raise AssertionError("no nonce with both URL-safe characters")


@pytest.mark.parametrize(
    "respell",
    [
        pytest.param(lambda n: n.replace("-", "+").replace("_", "/"), id="standard-alphabet"),
        pytest.param(lambda n: n.replace("-", "+"), id="plus-for-dash"),
        pytest.param(lambda n: n.replace("_", "/"), id="slash-for-underscore"),
    ],
)
async def test_a_nonce_is_taken_only_as_it_was_issued(respell):
    provider, nonce = await _provider_and_nonce_with_url_safe_characters()
    respelled = respell(nonce)
    assert await provider.validate_nonce(nonce) is True
    assert await provider.validate_nonce(respelled) is False
    proof = DPoPClient().create_proof("GET", URL, nonce=respelled)
    result = await provider.validate_dpop_proof(proof, "GET", URL)
    assert (result.error.code, result.error.message) == (
        ErrorCode.DPOP_NONCE_REQUIRED,
        "Invalid or expired server nonce",
    )


async def test_with_nonces_off_no_answer_sends_one():
    provider = StandaloneDPoPProvider(DPoPConfig(nonce_enabled=False))
    assert await provider.renewed_nonce(None) is None


@pytest.mark.parametrize("secret", ["short", "x" * 31])
def test_a_nonce_secret_too_short_to_stand_is_refused_unquoted(secret):
    with pytest.raises(ValueError, match="at least 32 characters") as refused:
        DPoPConfig(nonce_secret=secret)
    assert secret not in str(refused.value)


@pytest.mark.parametrize(
    ("token", "code", "message"),
    [
        ("", ErrorCode.INVALID_DPOP_PROOF, UNDECODABLE),
        (f"hdr.{_segment({'cnf': {'jkt': JKT}})}", ErrorCode.INVALID_DPOP_PROOF, UNDECODABLE),
        ("hdr..sig", ErrorCode.INVALID_DPOP_PROOF, UNDECODABLE),
        ("hdr.bm90IGpzb24.sig", ErrorCode.INVALID_DPOP_PROOF, UNDECODABLE),
        ("hdr.abcde.sig", ErrorCode.INVALID_DPOP_PROOF, UNDECODABLE),
        ("hdr.é.sig", ErrorCode.INVALID_DPOP_PROOF, UNDECODABLE),
        (_token({}), ErrorCode.DPOP_KEY_MISMATCH, NO_CNF),
        (_token({"cnf": None}), ErrorCode.DPOP_KEY_MISMATCH, NO_CNF),
        (_token({"cnf": {}}), ErrorCode.DPOP_KEY_MISMATCH, NO_JKT),
        (_token({"cnf": {"jkt": None}}), ErrorCode.DPOP_KEY_MISMATCH, NO_JKT),
        (_token({"cnf": False}), ErrorCode.DPOP_KEY_MISMATCH, NO_JKT),
        (_token({"cnf": 0}), ErrorCode.DPOP_KEY_MISMATCH, NO_JKT),
        (_token({"cnf": "jkt"}), ErrorCode.DPOP_KEY_MISMATCH, NO_JKT),
        (_token({"cnf": {"jkt": JKT.lower()}}), ErrorCode.DPOP_KEY_MISMATCH, MISMATCH),
        (_token({"cnf": {"jkt": ""}}), ErrorCode.DPOP_KEY_MISMATCH, MISMATCH),
        (_token({"cnf": {"jkt": "é" + JKT[1:]}}), ErrorCode.DPOP_KEY_MISMATCH, MISMATCH),
    ],
    ids=[
        "empty",
        "two-segments",
        "empty-payload",
        "not-json",
        "bad-length",
        "non-ascii-segment",
        "no-cnf",
        "cnf-null",
        "cnf-empty",
        "jkt-null",
        "cnf-false",
        "cnf-zero",
        "cnf-text",
        "jkt-case",
        "jkt-empty",
        "jkt-non-ascii",
    ],
)
async def test_binding_refusals(token, code, message, caplog):
    with caplog.at_level(logging.DEBUG):
        result = await StandaloneDPoPProvider().validate_token_binding(token, JKT)
    assert (result.error.code, result.error.message, result.error.details) == (code, message, {})
    assert JKT not in message and caplog.records == []


@pytest.mark.parametrize(
    "token",
    [
        _token({"cnf": {"jkt": JKT}}),
        _token({"cnf": {"jkt": JKT}}) + ".extra.parts",
        f"hdr.{_segment({'cnf': {'jkt': JKT}})}.",
        f"hdr.{_segment({'cnf': {'jkt': JKT}})}==.sig",
        f"hdr.{_padded_to(2)}.sig",
        f"hdr.{_padded_to(3)}.sig",
        f"hdr.{_padded_to(0)}.sig",
        f"hdr.{STD_ALPHABET}.sig",
    ],
    ids=[
        "plain",
        "five-segments",
        "empty-signature",
        "already-padded",
        "pad-2",
        "pad-1",
        "pad-0",
        "std-alphabet",
    ],
)
async def test_binding_accepted(token):
    result = await StandaloneDPoPProvider().validate_token_binding(token, JKT)
    assert result.is_ok and result.value is True


async def test_empty_jkt_matches_only_an_empty_thumbprint():
    result = await StandaloneDPoPProvider().validate_token_binding(_token({"cnf": {"jkt": ""}}), "")
    assert result.is_ok


@pytest.mark.parametrize(
    ("token", "code", "message"),
    [
        (_token([1, 2]), ErrorCode.INVALID_DPOP_PROOF, UNDECODABLE),
        (_token("text"), ErrorCode.INVALID_DPOP_PROOF, UNDECODABLE),
        (_token(None), ErrorCode.INVALID_DPOP_PROOF, UNDECODABLE),
        (
            f"hdr.{base64.urlsafe_b64encode(b'[' * 100_000).decode()}.sig",
            ErrorCode.INVALID_DPOP_PROOF,
            UNDECODABLE,
        ),
        ("hdr.\ud800.sig", ErrorCode.INVALID_DPOP_PROOF, UNDECODABLE),
        (None, ErrorCode.INVALID_DPOP_PROOF, UNDECODABLE),
        (b"hdr.e30.sig", ErrorCode.INVALID_DPOP_PROOF, UNDECODABLE),
        (_token({"cnf": {"jkt": 5}}), ErrorCode.DPOP_KEY_MISMATCH, MISMATCH),
        (_token({"cnf": {"jkt": [JKT]}}), ErrorCode.DPOP_KEY_MISMATCH, MISMATCH),
        (_token({"cnf": {"jkt": {"v": JKT}}}), ErrorCode.DPOP_KEY_MISMATCH, MISMATCH),
        (_token({"cnf": {"jkt": True}}), ErrorCode.DPOP_KEY_MISMATCH, MISMATCH),
    ],
    ids=[
        "payload-array",
        "payload-text",
        "payload-null",
        "payload-nested-deep",
        "surrogate",
        "token-none",
        "token-bytes",
        "jkt-number",
        "jkt-array",
        "jkt-object",
        "jkt-bool",
    ],
)
async def test_binding_of_unreadable_values_is_refused(token, code, message):
    result = await StandaloneDPoPProvider().validate_token_binding(token, JKT)
    assert (result.error.code, result.error.message) == (code, message)


_PROVIDER = StandaloneDPoPProvider(DPoPConfig(nonce_enabled=False))
_SIGNER = ProofKey()


@PROPERTIES
@given(proof=any_proofs(_SIGNER, "tok"), url=urls, token=st.sampled_from([None, "tok", "tökén"]))
@example(proof=_SIGNER.proof(iat=10**400), url=URL, token=None)
def test_proof_check_answers_a_result(proof, url, token):
    result = asyncio.run(_PROVIDER.validate_dpop_proof(proof, "GET", url, token))
    assert result.is_ok or result.error.code in (
        ErrorCode.INVALID_DPOP_PROOF,
        ErrorCode.DPOP_NONCE_REQUIRED,
    )


_payloads = st.one_of(
    json_values,
    st.fixed_dictionaries(
        {"cnf": st.one_of(json_values, st.fixed_dictionaries({"jkt": json_values}))}
    ),
)


@PROPERTIES
@given(
    token=st.one_of(
        _payloads.map(_token),
        st.text(max_size=30),
        st.builds("{}.{}.{}".format, *[st.text(max_size=8)] * 3),
        json_values,
    ),
    thumbprint=st.one_of(st.just(JKT), json_values),
)
@example(token=_token([1, 2]), thumbprint=JKT)
@example(token=_token({"cnf": {"jkt": 5}}), thumbprint=JKT)
def test_binding_check_answers_a_result(token, thumbprint):
    result = asyncio.run(_PROVIDER.validate_token_binding(token, thumbprint))
    assert result.is_ok or result.error.code in (
        ErrorCode.INVALID_DPOP_PROOF,
        ErrorCode.DPOP_KEY_MISMATCH,
    )


@pytest.mark.parametrize("nonce", [None, 7, ["n"], "\ud800", ""])
async def test_validate_nonce_of_a_non_nonce_is_false(nonce):
    assert await StandaloneDPoPProvider().validate_nonce(nonce) is False
