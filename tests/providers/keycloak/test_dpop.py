"""DPoP for Keycloak tokens: DPoP-bound tokens of the real server through the gateway, local
proofs and nonces, and introspection with a forwarded proof."""

from __future__ import annotations

import logging
from typing import Any

import pytest

from kavex.client.dpop import DPoPClient
from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.gateway import IAMGateway
from kavex.core.types.dpop import DPoPConfig
from kavex.core.types.result import ErrorCode
from kavex.providers.keycloak import KeycloakConfig
from kavex.providers.keycloak.dpop import KeycloakDPoPProvider
from tests.support.keycloak import REFUSED_CLIENT_SETTINGS, KeycloakServer, client_log_lines
from tests.support.keycloak_standin import STANDIN_TOKEN, Reply, StandIn

API = "https://api.example.test/mail"
INTROSPECT = "/realms/kavex-test/protocol/openid-connect/token/introspect"


def _bound_token(server: KeycloakServer, key: DPoPClient) -> str:
    """An access token that the real server binds to ``key`` at its token endpoint."""
    return str(server.dpop_password_grant("alice", key)["access_token"])


async def _introspection_proof(
    provider: KeycloakDPoPProvider, token: str, key: DPoPClient | None = None
) -> str:
    """A proof of ``key`` (a new one unless given) for introspecting ``token`` at the realm,
    with a nonce of ``provider``: one the provider's own checks pass."""
    return (key or DPoPClient()).create_proof(
        "POST",
        provider.keycloak_config.token_introspection_url,
        access_token=token,
        nonce=await provider.generate_nonce(),
    )


async def test_a_dpop_bound_keycloak_session_through_the_gateway(
    gateway: IAMGateway, keycloak_dpop: KeycloakDPoPProvider, keycloak_server: KeycloakServer
) -> None:
    key = DPoPClient()
    token = _bound_token(keycloak_server, key)
    proof = key.create_proof(
        "GET", API, access_token=token, nonce=await keycloak_dpop.generate_nonce()
    )
    session = await gateway.validate_session_with_dpop(token, "org-acme", proof, "GET", API)
    assert session.is_ok, session.error
    assert session.value.username == "alice"

    thief = DPoPClient()
    stolen = thief.create_proof(
        "GET", API, access_token=token, nonce=await keycloak_dpop.generate_nonce()
    )
    refused = await gateway.validate_session_with_dpop(token, "org-acme", stolen, "GET", API)
    assert refused.error.code is ErrorCode.DPOP_KEY_MISMATCH
    assert refused.error.message == "DPoP key thumbprint does not match token binding"


async def test_binding_of_a_bearer_or_revoked_token(
    keycloak_dpop: KeycloakDPoPProvider, keycloak_server: KeycloakServer
) -> None:
    bearer = keycloak_server.password_grant("bob")["access_token"]
    unbound = await keycloak_dpop.validate_token_binding(bearer, "thumbprint")
    assert unbound.error.message == "Introspection response has no cnf claim (not DPoP-bound)"
    keycloak_server.revoke(bearer)
    gone = await keycloak_dpop.validate_token_binding(bearer, "thumbprint")
    assert (gone.error.code, gone.error.message) == (
        ErrorCode.INVALID_DPOP_PROOF,
        "Token introspection failed",
    )


# The (signing key, method, URL, token) of a proof forged for the introspection of a bound
# token, beside the proof of its key for that request.
FORGERIES = {
    "a thief's key": ("thief", "POST", "introspection", "token"),
    "another method": ("key", "GET", "introspection", "token"),
    "another URL": ("key", "POST", API, "token"),
    "the ath of another token": ("key", "POST", "introspection", "other"),
}


@pytest.mark.parametrize("forgery", [*FORGERIES, "a replay"])
async def test_a_forwarded_proof_is_checked_here(
    keycloak_dpop: KeycloakDPoPProvider, keycloak_server: KeycloakServer, forgery: str
) -> None:
    key = DPoPClient()
    tokens = {
        "token": _bound_token(keycloak_server, key),
        "other": _bound_token(keycloak_server, key),
    }
    keys = {"key": key, "thief": DPoPClient()}
    introspection = keycloak_dpop.keycloak_config.token_introspection_url

    async def proof(signer: str, method: str, url: str, token: str) -> str:
        return keys[signer].create_proof(
            method,
            introspection if url == "introspection" else url,
            access_token=tokens[token],
            nonce=await keycloak_dpop.generate_nonce(),
        )

    token = tokens["token"]
    genuine = await proof("key", "POST", "introspection", "token")
    answer = await keycloak_dpop.introspect_token_with_dpop(token, genuine)
    assert answer is not None and answer["cnf"]["jkt"] == key.jwk_thumbprint
    forged = genuine if forgery == "a replay" else await proof(*FORGERIES[forgery])
    assert await keycloak_dpop.introspect_token_with_dpop(token, forged) is None


@pytest.mark.parametrize(
    "fault", REFUSED_CLIENT_SETTINGS.values(), ids=REFUSED_CLIENT_SETTINGS.keys()
)
async def test_a_refused_client_is_an_outage_on_the_proof_roads_too(
    keycloak_server: KeycloakServer,
    keycloak_config: KeycloakConfig,
    caplog: pytest.LogCaptureFixture,
    fault: dict[str, Any],
) -> None:
    key = DPoPClient()
    token = _bound_token(keycloak_server, key)
    provider = KeycloakDPoPProvider(keycloak_config.model_copy(update=fault))
    proof = await _introspection_proof(provider, token, key)
    caplog.clear()
    with pytest.raises(ProviderUnavailableError, match="refused Kavex's own credentials"):
        await provider.introspect_token_with_dpop(token, proof)
    # The operator's alarm, unlike a refusal of the client's proof.
    (error,) = client_log_lines(caplog.records, logging.ERROR)
    assert error.startswith("Keycloak refused client ")
    with pytest.raises(ProviderUnavailableError, match="refused Kavex's own credentials"):
        await provider.validate_token_binding(token, key.jwk_thumbprint)
    await provider.close()


@pytest.mark.parametrize(
    ("cnf", "message"),
    [
        ({}, "Token cnf claim has no jkt field"),
        ("bound", "Token cnf claim has no jkt field"),
        ({"jkt": None}, "Token cnf claim has no jkt field"),
        ({"jkt": "thümbprint"}, "DPoP key thumbprint does not match token binding"),
        ({"jkt": 42}, "DPoP key thumbprint does not match token binding"),
        (None, "Introspection response has no cnf claim (not DPoP-bound)"),
    ],
)
async def test_odd_bindings_are_mismatches(
    standin: StandIn, standin_config: KeycloakConfig, cnf: object, message: str
) -> None:
    answer = {"active": True, "typ": "Bearer", "azp": "kavex-backend", "cnf": cnf}
    standin.on("POST", INTROSPECT, Reply(body=answer))
    result = await KeycloakDPoPProvider(standin_config).validate_token_binding(
        STANDIN_TOKEN, "thumbprint"
    )
    assert (result.error.code, result.error.message) == (ErrorCode.DPOP_KEY_MISMATCH, message)


async def test_nonces_are_this_instances_and_serve_many_proofs(
    standin_config: KeycloakConfig,
) -> None:
    provider = KeycloakDPoPProvider(standin_config)
    assert (provider.config.nonce_lifetime, provider.config.jti_cache_ttl) == (900, 600)
    key = DPoPClient()
    without = await provider.validate_dpop_proof(key.create_proof("GET", API), "GET", API)
    assert without.error.code is ErrorCode.DPOP_NONCE_REQUIRED
    nonce = await provider.generate_nonce()
    proof = key.create_proof("GET", API, nonce=nonce)
    assert (await provider.validate_dpop_proof(proof, "GET", API)).is_ok
    again = await provider.validate_dpop_proof(proof, "GET", API)
    assert again.error.code is ErrorCode.INVALID_DPOP_PROOF  # the proof replayed
    another = key.create_proof("GET", API, nonce=nonce)
    assert (await provider.validate_dpop_proof(another, "GET", API)).is_ok
    foreign = await KeycloakDPoPProvider(standin_config).generate_nonce()
    refused = await provider.validate_dpop_proof(
        key.create_proof("GET", API, nonce=foreign), "GET", API
    )
    assert refused.error.code is ErrorCode.DPOP_NONCE_REQUIRED
    kept = await provider.generate_nonce()
    assert await provider.validate_nonce(kept) is True
    assert await provider.validate_nonce(kept) is True


async def test_a_replayed_proof_without_nonces(standin_config: KeycloakConfig) -> None:
    provider = KeycloakDPoPProvider(standin_config, DPoPConfig(nonce_enabled=False))
    proof = DPoPClient().create_proof("GET", API)
    assert (await provider.validate_dpop_proof(proof, "GET", API)).is_ok
    replay = await provider.validate_dpop_proof(proof, "GET", API)
    assert replay.error.code is ErrorCode.INVALID_DPOP_PROOF


@pytest.mark.parametrize(
    ("reply", "level", "line"),
    [
        (Reply(200, {"active": False}), None, None),
        (Reply(400, {"error": "use_dpop_nonce"}), None, None),
        (
            Reply(400, {"error": "use_dpop_nonce"}, headers={"DPoP-Nonce": "abcde"}),
            logging.INFO,
            "Keycloak requires DPoP nonce, client should retry",
        ),
        (
            Reply(400, {"error": "invalid_dpop_proof"}),
            logging.DEBUG,
            "Keycloak introspection with DPoP failed: status=400",
        ),
    ],
)
async def test_forwarded_proof_introspection_answers(
    standin: StandIn,
    standin_config: KeycloakConfig,
    caplog: pytest.LogCaptureFixture,
    reply: Reply,
    level: int | None,
    line: str | None,
) -> None:
    standin.on("POST", INTROSPECT, reply)
    provider = KeycloakDPoPProvider(standin_config)
    proof = await _introspection_proof(provider, "tok")
    caplog.clear()
    assert await provider.introspect_token_with_dpop("tok", proof) is None
    records = [r for r in caplog.records if r.name == "kavex.providers.keycloak.dpop"]
    port = standin.base_url.rsplit(":", 1)[1]
    expected = [] if line is None else [(level, line.format(port=port))]
    assert [(r.levelno, r.getMessage()) for r in records] == expected
    if level == logging.INFO:
        assert records[0].nonce == "abcde..."  # type: ignore[attr-defined]
    (seen,) = standin.seen("POST", INTROSPECT)
    assert seen.headers["dpop"] == proof
    assert seen.form == [("token", "tok"), ("token_type_hint", "access_token")]


async def test_a_nonce_keycloak_asks_for_is_logged_escaped(
    standin: StandIn, standin_config: KeycloakConfig, caplog: pytest.LogCaptureFixture
) -> None:
    # A header value may carry a tab and Latin-1's control characters (a terminal's escape
    # sequence) however the log's formatter shows the record's fields.
    nonce = "\x9b31m\tforged-nonce"
    standin.on(
        "POST", INTROSPECT, Reply(400, {"error": "use_dpop_nonce"}, headers={"DPoP-Nonce": nonce})
    )
    provider = KeycloakDPoPProvider(standin_config)
    proof = await _introspection_proof(provider, "tok")
    caplog.clear()
    assert await provider.introspect_token_with_dpop("tok", proof) is None
    (record,) = [r for r in caplog.records if r.name == "kavex.providers.keycloak.dpop"]
    assert record.nonce == "\\x9b31m..."  # type: ignore[attr-defined]


@pytest.mark.parametrize(
    ("reply", "reason"),
    [
        (Reply(200, "{not json"), "the body is not JSON"),
        (Reply(200, ["active"]), "expected an object"),
        (Reply(200, {"active": "true"}), '"active" is not a boolean'),
    ],
)
async def test_a_forwarded_proof_introspection_that_is_no_answer_is_an_outage(
    standin: StandIn, standin_config: KeycloakConfig, reply: Reply, reason: str
) -> None:
    standin.on("POST", INTROSPECT, reply)
    provider = KeycloakDPoPProvider(standin_config)
    proof = await _introspection_proof(provider, "tok")
    with pytest.raises(ProviderUnavailableError, match=f"answered 200, {reason}"):
        await provider.introspect_token_with_dpop("tok", proof)


async def test_a_forwarded_proof_that_is_not_token_text_is_not_sent(
    standin: StandIn, standin_config: KeycloakConfig
) -> None:
    provider = KeycloakDPoPProvider(standin_config)
    assert await provider.introspect_token_with_dpop("tok", "proof\r\nX-Injected: 1") is None
    assert standin.requests == []


@pytest.mark.parametrize(
    "reply", [Reply(503, "down"), Reply(200, {"active": True}, delay=3)], ids=["503", "time-out"]
)
async def test_forwarded_proof_introspection_of_an_unreachable_server_is_an_outage(
    standin: StandIn, standin_config: KeycloakConfig, reply: Reply
) -> None:
    standin.on("POST", INTROSPECT, reply)
    provider = KeycloakDPoPProvider(standin_config)
    proof = await _introspection_proof(provider, "tok")
    with pytest.raises(ProviderUnavailableError) as raised:
        await provider.introspect_token_with_dpop("tok", proof)
    assert raised.value.provider == "keycloak"
