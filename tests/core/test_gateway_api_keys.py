"""API key checks: bearer keys at once, DPoP-bound keys only with a matching proof."""

from __future__ import annotations

from typing import Any

import pytest

from kavex.core.gateway import AuditConfig, IAMGateway
from kavex.core.types.api_key import ApiKeyIdentity, ApiKeyTier, KeyBindingMode
from kavex.core.types.audit import AuditEventType
from kavex.core.types.result import ErrorCode
from tests.support.memory_providers import (
    MemoryApiKeyProvider,
    MemoryDPoPProvider,
    RecordingAuditHandler,
)

ORG = "org-1"
URL = "https://api.example.com/resource"
JKT = "client-key-thumbprint"


class Keys:
    """A gateway over in-memory API keys and DPoP, with a recording audit handler."""

    def __init__(self, dpop: bool = True, require_nonce: bool = False) -> None:
        self.keys = MemoryApiKeyProvider()
        self.dpop = MemoryDPoPProvider(require_nonce=require_nonce) if dpop else None
        self.audit = RecordingAuditHandler()
        self.gateway = IAMGateway(
            api_key_provider=self.keys,
            dpop_provider=self.dpop,
            audit_config=AuditConfig(handlers=[self.audit]),
        )

    async def key(self, mode: KeyBindingMode = KeyBindingMode.BEARER) -> tuple[ApiKeyIdentity, str]:
        record, plain = await self.keys.create_api_key(
            "service",
            tier=ApiKeyTier.PERSONAL,
            organization_id=ORG,
            user_id="user-1",
            binding_mode=mode,
            bound_jkt=None if mode is KeyBindingMode.BEARER else JKT,
        )
        identity = await self.keys.validate_api_key(plain)
        assert identity is not None and identity.api_key_id == record.id
        return identity, plain

    def proof(self, key: str, jkt: str = JKT, **kwargs: Any) -> str:
        assert self.dpop is not None
        return self.dpop.issue_proof("GET", URL, jkt, access_token=key, **kwargs)

    async def check(self, key: str, proof: str | None = None) -> Any:
        return await self.gateway.validate_api_key_with_proof(
            key, http_method="GET", http_uri=URL, dpop_proof=proof
        )


def assert_event(
    keys: Keys, event_type: str, severity: str, error_code: str | None, message: str
) -> None:
    [event] = keys.audit.events
    assert (event.event_type, event.severity, event.error_code, event.message) == (
        event_type,
        severity,
        error_code,
        message,
    )


async def test_without_an_api_key_provider_nothing_is_checked() -> None:
    gateway = IAMGateway(agent_provider=object())  # type: ignore[arg-type]
    result = await gateway.validate_api_key_with_proof("key", http_method="GET", http_uri=URL)
    assert (result.error.code, result.error.message) == (
        ErrorCode.NO_API_KEY_PROVIDER,
        "No API key provider configured: validating API keys needs "
        "IAMGateway(api_key_provider=...).",
    )


async def test_an_unknown_key_is_refused_with_an_anonymous_event() -> None:
    keys = Keys()
    result = await keys.check("mk_unknown")
    assert (result.error.code, result.error.message) == (
        ErrorCode.API_KEY_INVALID,
        "Invalid API key",
    )
    assert_event(
        keys,
        AuditEventType.API_KEY_VALIDATION_FAILED,
        "warning",
        "api_key_invalid",
        "Invalid API key",
    )
    event = keys.audit.events[0]
    assert (event.organization_id, event.user_id, event.resource_id) == (None, None, None)


async def test_a_bearer_key_passes_on_its_own_even_with_a_stray_proof() -> None:
    keys = Keys(dpop=False)
    identity, plain = await keys.key()
    result = await keys.check(plain, proof="ignored")
    assert result.is_ok and result.value == identity
    assert_event(keys, AuditEventType.API_KEY_VALIDATED, "info", None, "API key validated")
    event = keys.audit.events[0]
    assert (event.organization_id, event.user_id, event.resource_id) == (
        ORG,
        "user-1",
        identity.api_key_id,
    )


@pytest.mark.parametrize(
    ("mode", "dpop", "code", "message"),
    [
        (
            KeyBindingMode.SIGNATURE,
            True,
            ErrorCode.CONFIGURATION_ERROR,
            "Binding mode 'signature' is not yet supported",
        ),
        (
            KeyBindingMode.MTLS,
            True,
            ErrorCode.CONFIGURATION_ERROR,
            "Binding mode 'mtls' is not yet supported",
        ),
        (
            KeyBindingMode.DPOP,
            False,
            ErrorCode.NO_DPOP_PROVIDER,
            "No DPoP provider configured: validating DPoP-bound API keys needs "
            "IAMGateway(dpop_provider=...).",
        ),
    ],
)
@pytest.mark.parametrize("with_proof", [False, True])
async def test_keys_the_gateway_cannot_check_are_configuration_errors_without_event(
    mode: KeyBindingMode, dpop: bool, code: ErrorCode, message: str, with_proof: bool
) -> None:
    keys = Keys(dpop=dpop)
    _, plain = await keys.key(mode)
    result = await keys.check(plain, proof="proof" if with_proof else None)
    assert (result.error.code, result.error.message) == (code, message)
    assert keys.audit.events == []


@pytest.mark.parametrize("proof", [None, ""])
async def test_a_bound_key_without_proof_is_refused(proof: str | None) -> None:
    keys = Keys()
    _, plain = await keys.key(KeyBindingMode.DPOP)
    result = await keys.check(plain, proof)
    assert (result.error.code, result.error.message) == (
        ErrorCode.DPOP_REQUIRED,
        "DPoP proof required for this API key",
    )
    assert_event(
        keys,
        AuditEventType.API_KEY_VALIDATION_FAILED,
        "warning",
        "dpop_required",
        "DPoP proof required for sender-constrained API key",
    )


@pytest.mark.parametrize(
    ("require_nonce", "make_proof", "code", "event_code"),
    [
        (False, lambda keys, plain: "forged", ErrorCode.INVALID_DPOP_PROOF, "invalid_dpop_proof"),
        (
            False,
            lambda keys, plain: keys.proof("another-key"),
            ErrorCode.INVALID_DPOP_PROOF,
            "invalid_dpop_proof",
        ),
        (
            True,
            lambda keys, plain: keys.proof(plain),
            ErrorCode.DPOP_NONCE_REQUIRED,
            "use_dpop_nonce",
        ),
    ],
    ids=["forged", "other-access-token", "nonce-missing"],
)
async def test_a_proof_the_dpop_provider_refuses_passes_its_error_through(
    require_nonce: bool, make_proof: Any, code: ErrorCode, event_code: str
) -> None:
    keys = Keys(require_nonce=require_nonce)
    _, plain = await keys.key(KeyBindingMode.DPOP)
    result = await keys.check(plain, make_proof(keys, plain))
    assert result.error.code is code
    assert_event(
        keys, AuditEventType.API_KEY_VALIDATION_FAILED, "warning", event_code, "DPoP proof rejected"
    )


async def test_a_valid_proof_with_the_bound_key_passes_once() -> None:
    keys = Keys()
    identity, plain = await keys.key(KeyBindingMode.DPOP)
    proof = keys.proof(plain)
    result = await keys.check(plain, proof)
    assert result.is_ok and result.value == identity
    assert_event(keys, AuditEventType.API_KEY_VALIDATED, "info", None, "API key validated (DPoP)")
    assert (await keys.check(plain, proof)).error.code is ErrorCode.INVALID_DPOP_PROOF


class OneKey:
    """An API key provider that knows one key and its identity."""

    def __init__(self, identity: ApiKeyIdentity) -> None:
        self.identity = identity

    async def validate_api_key(self, key: str) -> ApiKeyIdentity | None:
        return self.identity if key == "the-key" else None


@pytest.mark.parametrize(
    ("bound_jkt", "proof_jkt"),
    [(None, JKT), ("", JKT), (JKT.upper(), JKT), (JKT, "thümbprint")],
    ids=["unbound", "empty", "letter-case", "non-ascii"],
)
async def test_a_proof_by_another_key_never_matches(bound_jkt: str | None, proof_jkt: str) -> None:
    dpop, audit = MemoryDPoPProvider(), RecordingAuditHandler()
    identity = ApiKeyIdentity(
        api_key_id="key-1", name="service", binding_mode=KeyBindingMode.DPOP, bound_jkt=bound_jkt
    )
    gateway = IAMGateway(
        api_key_provider=OneKey(identity),  # type: ignore[arg-type]
        dpop_provider=dpop,
        audit_config=AuditConfig(handlers=[audit]),
    )
    proof = dpop.issue_proof("POST", URL, proof_jkt, access_token="the-key")
    result = await gateway.validate_api_key_with_proof(
        "the-key", http_method="POST", http_uri=URL, dpop_proof=proof
    )
    message = "DPoP key does not match API key binding"
    assert (result.error.code, result.error.message) == (ErrorCode.DPOP_KEY_MISMATCH, message)
    [event] = audit.events
    assert (event.error_code, event.message, event.resource_id) == (
        "dpop_key_mismatch",
        message,
        "key-1",
    )
