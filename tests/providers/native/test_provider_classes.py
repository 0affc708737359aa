"""The native provider classes: their bases, the protocols they serve, their constructors and
the organisation hook of the partner registry, on a real server."""

from __future__ import annotations

import logging
import uuid
from collections import defaultdict
from collections.abc import Callable
from typing import Any

import pytest

from kavex.core.exceptions import ConfigurationError
from kavex.core.no_mfa import NoMFA
from kavex.core.protocols import (
    AgentProvider,
    ApiKeyProvider,
    AuthenticationProvider,
    OrganizationProvider,
    PartnerRegistryProvider,
    SessionProvider,
    SupportsInitialize,
    ThirdPartyIntegrationProvider,
    UserStoreProvider,
)
from kavex.core.protocols.capabilities import (
    SupportsApiKeyForProof,
    SupportsAuditHandler,
    SupportsChainState,
    SupportsClose,
    SupportsGetAgents,
    SupportsHealthCheck,
    SupportsLoginSession,
    SupportsSessionWithPermissions,
)
from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.result import ErrorCode
from kavex.core.types.sso import SSOPartnerCreate
from kavex.providers.native import (
    NativeAgentProvider,
    NativeApiKeyProvider,
    NativeAuthProvider,
    NativeOrganizationProvider,
    NativePartnerRegistryProvider,
    NativeProvider,
    NativeThirdPartyProvider,
    NativeUserStoreProvider,
    agent_provider,
    api_key_provider,
    auth_provider,
    organization_provider,
    partner_registry_provider,
    provider,
    third_party_provider,
    user_store_provider,
)
from kavex.providers.native.mixins import (
    NativeAgentMixin,
    NativeApiKeyMixin,
    NativeAuditMixin,
    NativeAuthMixin,
    NativeBaseMixin,
    NativeOrganizationMixin,
    NativePartnerRegistryMixin,
    NativeSessionMixin,
    NativeThirdPartyMixin,
    NativeUserStoreMixin,
)
from tests.support.contracts import assert_satisfies, contract_problems
from tests.support.native_store import add_organization

# Class, its module's former name, and the protocols it serves.
CLASSES: list[tuple[type, Any, tuple[type, ...]]] = [
    (
        NativeProvider,
        provider.PostgreSQLProvider,
        (
            AuthenticationProvider,
            SessionProvider,
            UserStoreProvider,
            OrganizationProvider,
            ApiKeyProvider,
            ThirdPartyIntegrationProvider,
            AgentProvider,
            PartnerRegistryProvider,
        ),
    ),
    (
        NativeAuthProvider,
        auth_provider.PostgreSQLAuthProvider,
        (AuthenticationProvider, SessionProvider, UserStoreProvider),
    ),
    (
        NativeUserStoreProvider,
        user_store_provider.PostgreSQLUserStoreProvider,
        (UserStoreProvider,),
    ),
    (
        NativeOrganizationProvider,
        organization_provider.PostgreSQLOrganizationProvider,
        (OrganizationProvider,),
    ),
    (NativeApiKeyProvider, api_key_provider.PostgreSQLApiKeyProvider, (ApiKeyProvider,)),
    (
        NativeThirdPartyProvider,
        third_party_provider.PostgreSQLThirdPartyProvider,
        (ThirdPartyIntegrationProvider,),
    ),
    (NativeAgentProvider, agent_provider.PostgreSQLAgentProvider, (AgentProvider,)),
    (
        NativePartnerRegistryProvider,
        partner_registry_provider.PostgreSQLPartnerRegistryProvider,
        (PartnerRegistryProvider,),
    ),
]
PROVIDER_CLASSES = [cls for cls, _, _ in CLASSES]
MIXINS = [
    NativeBaseMixin,
    NativeAuthMixin,
    NativeSessionMixin,
    NativeUserStoreMixin,
    NativeOrganizationMixin,
    NativeApiKeyMixin,
    NativeThirdPartyMixin,
    NativeAgentMixin,
    NativePartnerRegistryMixin,
    NativeAuditMixin,
]
# Where two mixins define one name on purpose, and the mixin whose definition serves.
SHARED_NAMES = {
    "_ensure_tables": NativeBaseMixin,
    "_get_hasher": NativeBaseMixin,
    "_get_encryption_backend": NativeBaseMixin,
    "get_organization": NativeUserStoreMixin,
    "_validate_grace_period": NativeApiKeyMixin,
}


@pytest.mark.parametrize(("cls", "former", "protocols"), CLASSES, ids=lambda v: str(v))
def test_each_class_serves_its_protocols_under_its_former_name_too(
    native_config: Callable[..., Any], cls: type, former: Any, protocols: tuple[type, ...]
) -> None:
    assert former is cls
    instance = cls(native_config())
    assert isinstance(instance, former)
    assert_satisfies(instance, *protocols, SupportsInitialize)
    assert (instance.provider_type, instance.provider_id) == ("postgresql", "postgresql")
    assert cls.__mro__[1] is NativeBaseMixin and cls.__mro__[-2] is NativeAuditMixin
    assert callable(instance.create_audit_handler)


def test_the_full_provider_offers_every_road_the_gateway_takes(
    native_config: Callable[..., Any],
) -> None:
    # The gateway takes a road only where a provider offers it under the protocol's names: a
    # method renamed on either side would drop the road without a word.
    provider = NativeProvider(native_config())
    roads = [
        SupportsSessionWithPermissions,
        SupportsLoginSession,
        SupportsApiKeyForProof,
        SupportsAuditHandler,
        SupportsClose,
        SupportsHealthCheck,
        SupportsGetAgents,
        SupportsChainState,
    ]
    assert [road.__name__ for road in roads if not isinstance(provider, road)] == []


def test_the_full_provider_resolves_its_bases_in_order() -> None:
    # The answers of a store without second factors are the shared ones, behind its login.
    auth = MIXINS.index(NativeAuthMixin) + 1
    assert NativeProvider.__mro__ == (NativeProvider, *MIXINS[:auth], NoMFA, *MIXINS[auth:], object)


def test_a_user_store_alone_is_no_authentication_provider(
    native_config: Callable[..., Any],
) -> None:
    assert contract_problems(NativeUserStoreProvider(native_config()), AuthenticationProvider)


def test_only_the_names_meant_to_be_shared_are_defined_twice() -> None:
    definers: dict[str, list[type]] = defaultdict(list)
    for mixin in MIXINS:
        for name in vars(mixin):
            if not name.startswith("__"):
                definers[name].append(mixin)
    shared = {name: found for name, found in definers.items() if len(found) > 1}
    assert set(shared) == set(SHARED_NAMES)
    for name, serving in SHARED_NAMES.items():
        assert getattr(NativeProvider, name) is vars(serving)[name]
    assert [mixin for mixin in MIXINS if "__init__" in vars(mixin)] == [NativeBaseMixin]
    assert all(mixin.__bases__ == (object,) for mixin in MIXINS if mixin is not NativeAuthMixin)
    assert NativeAuthMixin.__bases__ == (NoMFA,)


@pytest.mark.parametrize("cls", PROVIDER_CLASSES)
def test_every_constructor_refuses_a_configuration_without_a_database(
    native_config: Callable[..., Any], cls: type
) -> None:
    config = native_config().model_copy(update={"database_url": ""})
    with pytest.raises(ConfigurationError, match="^PostgreSQL database_url is required$"):
        cls(config)


def test_each_construction_owns_its_engine(native_config: Callable[..., Any]) -> None:
    config = native_config()
    first, second = NativeProvider(config), NativeProvider(config=config)
    assert first.engine is not second.engine


@pytest.mark.parametrize("cls", PROVIDER_CLASSES[1:-1])
def test_only_partner_registries_have_an_organisation_hook(cls: type) -> None:
    assert not hasattr(cls, "_get_organization_provider")


async def test_the_full_provider_checks_partners_against_its_own_organisations(
    native_provider_of: Callable[..., Any],
) -> None:
    native = native_provider_of(NativeProvider)
    assert native._get_organization_provider() is native
    refused = await native.register_partner(
        SSOPartnerCreate(partner_name="Acme", org_id=f"missing-{uuid.uuid4().hex}")
    )
    assert refused.error.code == ErrorCode.ORGANIZATION_NOT_FOUND


@pytest.mark.parametrize("by_name", [False, True])
async def test_a_partner_registry_checks_against_the_organisations_it_is_given(
    native_provider_of: Callable[..., Any], by_name: bool
) -> None:
    organizations = native_provider_of(NativeOrganizationProvider)
    if by_name:
        registry = native_provider_of(
            NativePartnerRegistryProvider, organization_provider=organizations
        )
    else:
        registry = native_provider_of(NativePartnerRegistryProvider, organizations)
    assert registry._get_organization_provider() is organizations
    refused = await registry.register_partner(
        SSOPartnerCreate(partner_name="Acme", org_id=f"missing-{uuid.uuid4().hex}")
    )
    assert refused.error.code == ErrorCode.ORGANIZATION_NOT_FOUND


async def test_a_partner_registry_without_organisations_warns_once_and_registers(
    native_provider_of: Callable[..., Any], caplog: pytest.LogCaptureFixture
) -> None:
    registry = native_provider_of(NativePartnerRegistryProvider)
    assert registry._get_organization_provider() is None
    with caplog.at_level(logging.WARNING):
        for name in ("One", "Two"):
            registered = await registry.register_partner(
                SSOPartnerCreate(partner_name=f"{name} {uuid.uuid4().hex}", org_id="anywhere")
            )
            assert registered.is_ok
    assert caplog.text.count("no OrganizationProvider is wired") == 1


@pytest.mark.parametrize(("seconds", "refused"), [(604800, False), (604801, True)])
async def test_the_full_provider_bounds_partner_grace_periods_by_the_api_key_rule(
    native_provider_of: Callable[..., Any], seconds: int, refused: bool
) -> None:
    native = native_provider_of(NativeProvider)
    registered = await native.register_partner(SSOPartnerCreate(partner_name=uuid.uuid4().hex))
    partner_id = registered.value.partner.id
    if not refused:
        assert (await native.rotate_consumer_secret(partner_id, seconds)).is_ok
        return
    with pytest.raises(ValueError) as by_provider:
        await native.rotate_consumer_secret(partner_id, seconds)
    with pytest.raises(ValueError) as by_registry:
        NativePartnerRegistryMixin._validate_grace_period(native, seconds)
    assert str(by_provider.value) == str(by_registry.value)
    assert str(by_provider.value).endswith(
        "exceeds maximum allowed value of 604800 seconds (7 days)"
    )


@pytest.mark.parametrize("name", ["Provider", "UserStoreProvider", "AuthProvider"])
async def test_each_user_store_class_provisions_an_outside_identity_in_one_call(
    native_provider_of: Callable[..., Any], name: str
) -> None:
    import kavex.providers.native as native_package
    import kavex.providers.postgresql as former_package

    cls = getattr(native_package, f"Native{name}")
    with pytest.warns(DeprecationWarning):
        assert getattr(former_package, f"PostgreSQL{name}") is cls
    store = native_provider_of(cls)
    organization = await add_organization(store)
    arrival = ExternalIdentity(
        provider_type="oidc", provider_id="idp", external_id=str(uuid.uuid4()), display_name="Nu"
    )
    made = await store.upsert_user_from_external_identity(arrival, organization)
    again = await store.upsert_user_from_external_identity(arrival, organization)
    assert (again.id, again.display_name, again.metadata["created_via_jit"]) == (
        made.id,
        "Nu",
        True,
    )
