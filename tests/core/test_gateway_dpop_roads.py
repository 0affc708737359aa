"""The gateway's DPoP roads over the standalone provider: hostile proofs and tokens come back
as a failed Result, never as a raised host exception."""

from __future__ import annotations

import asyncio
from datetime import timedelta
from typing import Any

from hypothesis import example, given
from hypothesis import strategies as st

from kavex.core.gateway import IAMGateway
from kavex.core.types.api_key import ApiKeyTier, KeyBindingMode
from kavex.core.types.dpop import DPoPConfig
from kavex.core.types.inputs import UserCreateInput
from kavex.core.types.result import ErrorCode
from kavex.dpop import compute_access_token_hash, compute_jwk_thumbprint
from kavex.providers.dpop import StandaloneDPoPProvider
from tests.support.dpop import PROPERTIES, URL, ProofKey
from tests.support.hostile_dpop import any_proofs, urls
from tests.support.memory_providers import (
    MemoryApiKeyProvider,
    MemorySessionProvider,
    MemoryUserStore,
)

ORG = "org-1"
KEY = ProofKey("ES256")
PROOF_CODES = {ErrorCode.INVALID_DPOP_PROOF, ErrorCode.DPOP_NONCE_REQUIRED}


class Roads:
    """A gateway with a DPoP-bound API key and a DPoP-bound session, both bound to ``KEY``."""

    def __init__(self) -> None:
        self.dpop = StandaloneDPoPProvider(DPoPConfig(nonce_enabled=False))
        self.gateway = IAMGateway(
            user_store=MemoryUserStore(),
            # The session is made when the module is imported, which a loaded run's
            # collection does long before these tests run: it must outlive the whole run.
            session_provider=MemorySessionProvider(access_ttl=timedelta(days=1)),
            api_key_provider=MemoryApiKeyProvider(),
            dpop_provider=self.dpop,
        )
        self.api_key, self.access_token = asyncio.run(self._credentials())

    async def _credentials(self) -> tuple[str, str]:
        jkt = compute_jwk_thumbprint(KEY.jwk)
        provider = self.gateway.api_key_provider
        store = self.gateway.user_store
        assert provider is not None and store is not None
        _, api_key = await provider.create_api_key(
            "service",
            tier=ApiKeyTier.PERSONAL,
            organization_id=ORG,
            user_id="user-1",
            binding_mode=KeyBindingMode.DPOP,
            bound_jkt=jkt,
        )
        user = await store.create_user(UserCreateInput(email="ada@example.com"), ORG)
        session = await self.gateway.create_dpop_bound_session(user, ORG, jkt)
        return api_key, session.value.access_token

    def api_key_check(self, proof: Any, url: str = URL) -> Any:
        return asyncio.run(
            self.gateway.validate_api_key_with_proof(
                self.api_key, http_method="GET", http_uri=url, dpop_proof=proof
            )
        )

    def session_check(self, proof: Any, url: str = URL, token: str | None = None) -> Any:
        return asyncio.run(
            self.gateway.validate_session_with_dpop(
                token or self.access_token, ORG, proof, "GET", url
            )
        )


ROADS = Roads()


def test_an_honest_proof_passes_both_roads():
    assert ROADS.api_key_check(KEY.proof(ath=compute_access_token_hash(ROADS.api_key))).is_ok
    result = ROADS.session_check(KEY.proof(ath=compute_access_token_hash(ROADS.access_token)))
    assert result.is_ok and result.value.email == "ada@example.com"


def test_an_iat_beyond_any_clock_is_a_refused_proof_on_both_roads():
    for token, check in (
        (ROADS.api_key, ROADS.api_key_check),
        (ROADS.access_token, ROADS.session_check),
    ):
        for iat in (10**400, -(10**400), 1e308, float("inf")):
            result = check(KEY.proof(iat=iat, ath=compute_access_token_hash(token)))
            assert result.error.code is ErrorCode.INVALID_DPOP_PROOF
            assert result.error.message in {
                "Proof expired or too far in the future",
                "Invalid claim: iat must be an integer",
            }


def test_a_proof_for_other_path_parameters_is_refused():
    proof = KEY.proof(url=f"{URL};admin", ath=compute_access_token_hash(ROADS.api_key))
    result = ROADS.api_key_check(proof)
    assert (result.error.code, result.error.message) == (
        ErrorCode.INVALID_DPOP_PROOF,
        f"htu mismatch: expected {URL}",
    )


@PROPERTIES
@given(proof=any_proofs(KEY, ROADS.api_key), url=urls)
@example(proof=KEY.proof(iat=10**400, ath=compute_access_token_hash(ROADS.api_key)), url=URL)
@example(proof=KEY.proof(url=f"{URL};x", ath=compute_access_token_hash(ROADS.api_key)), url=URL)
def test_api_key_road_answers_a_result(proof, url):
    result = ROADS.api_key_check(proof, url)
    assert result.is_ok or result.error.code in {*PROOF_CODES, ErrorCode.DPOP_REQUIRED}


@PROPERTIES
@given(
    proof=any_proofs(KEY, ROADS.access_token),
    url=urls,
    token=st.one_of(st.none(), st.text(max_size=20), st.sampled_from(["a.b.c", "a.W10.c"])),
)
@example(
    proof=KEY.proof(iat=10**400, ath=compute_access_token_hash(ROADS.access_token)),
    url=URL,
    token=None,
)
@example(proof=KEY.proof(), url=URL, token="a.W10.c")
def test_session_road_answers_a_result(proof, url, token):
    result = ROADS.session_check(proof, url, token)
    assert result.is_ok or result.error.code in {
        *PROOF_CODES,
        ErrorCode.SESSION_NOT_FOUND,
        ErrorCode.DPOP_KEY_MISMATCH,
    }
