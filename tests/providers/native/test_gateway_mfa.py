"""MFA logins through the gateway on a real server, with a second factor written by the
application to the published protocols: a login finishes only for the user, organisation and
identity its challenge was opened for, in any process, and only while what the password road
requires still holds."""

from __future__ import annotations

import time
import uuid
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from datetime import timedelta, timezone
from types import SimpleNamespace
from typing import Any

import pytest

from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.gateway import IAMGateway
from kavex.core.types.auth import ExternalIdentity
from kavex.core.types.inputs import (
    Credentials,
    OrganizationCreateInput,
    OrganizationUpdateInput,
    PasswordCredentials,
    UserCreateInput,
    UserUpdateInput,
)
from kavex.core.types.result import AuthenticationResult, ErrorCode
from kavex.core.types.user import User
from tests.providers.native.conftest import TEST_SECRET_KEY
from tests.support.javascript_json import through_javascript
from tests.support.native_mfa import ChallengeNative
from tests.support.published_native import Published

OLD, NEW = "Correct1horse", "Battery2staple"
SLOTS = ("auth_provider", "user_store", "session_provider", "organization_provider")
# What a forged or stale completion may be answered with: never a session.
REFUSALS = {ErrorCode.MFA_VERIFICATION_FAILED, ErrorCode.INVALID_STATE}
SERVER_ZONE = timezone(timedelta(hours=2))


@dataclass
class Deployment:
    """The application's store and a gateway over it (on the native road, which opens login
    sessions with ``create_login_session``, or through the published protocols only); ``other``
    builds the gateway of another process on the same database."""

    road: str
    native: ChallengeNative
    gateway: IAMGateway
    org: str
    other: Callable[[], Awaitable[IAMGateway]]

    async def person(self, org: str | None = None) -> User:
        address = f"{uuid.uuid4().hex[:10]}@example.com"
        created = await self.gateway.create_user_with_password(
            UserCreateInput(email=address), OLD, org or self.org
        )
        return created.unwrap()

    async def log_in(self, user: User, password: str = OLD) -> AuthenticationResult:
        assert user.email is not None
        credentials = PasswordCredentials(email=user.email, password=password)
        return await self.gateway.authenticate(credentials, user.organization_id)

    async def sessions_of(self, user: User) -> list[Any]:
        return await self.native.get_active_sessions(user.id, user.organization_id)


def _gateway(native: ChallengeNative, road: str) -> IAMGateway:
    if road == "native":
        return IAMGateway(**dict.fromkeys(SLOTS, native))
    # The published protocols carry no configuration: the key is the gateway's own.
    return IAMGateway(**dict.fromkeys(SLOTS, Published(native)), secret_key=TEST_SECRET_KEY)


async def _deploy(
    native_provider_of: Callable[..., Any], road: str, store: type[ChallengeNative]
) -> Deployment:
    native = native_provider_of(store)
    await native.initialize()
    org = (await native.create_organization(OrganizationCreateInput(name=uuid.uuid4().hex))).id

    async def other() -> IAMGateway:
        elsewhere = native_provider_of(store)
        await elsewhere.initialize()
        return _gateway(elsewhere, road)

    return Deployment(road, native, _gateway(native, road), org, other)


@pytest.fixture(params=["native", "published"])
async def deployment(
    request: pytest.FixtureRequest, native_provider_of: Callable[..., Any]
) -> Deployment:
    return await _deploy(native_provider_of, request.param, ChallengeNative)


def kept(identity: ExternalIdentity | None) -> ExternalIdentity:
    """The identity as an application keeps it between the two steps: as JSON."""
    assert identity is not None
    return ExternalIdentity.model_validate_json(identity.model_dump_json())


class _Assured(ChallengeNative):
    """An application's second factor whose login also reports, as such a provider may, a
    number (the login's assurance level) and the login's time in its server's zone."""

    async def authenticate(
        self, credentials: Credentials, organization_id: str
    ) -> ExternalIdentity:
        identity = await super().authenticate(credentials, organization_id)
        return identity.model_copy(
            update={
                "attributes": {**identity.attributes, "assurance_level": 2.0},
                "authenticated_at": identity.authenticated_at.astimezone(SERVER_ZONE),
            }
        )


def _kept_by_a_browser(identity: ExternalIdentity | None) -> ExternalIdentity:
    assert identity is not None
    return through_javascript(identity)


def _kept_in_utc(identity: ExternalIdentity | None) -> ExternalIdentity:
    """Kept by a store that gives its times back in UTC (a timestamptz column, say)."""
    stored = kept(identity)
    return stored.model_copy(
        update={"authenticated_at": stored.authenticated_at.astimezone(timezone.utc)}
    )


@pytest.mark.parametrize("keep", [_kept_by_a_browser, _kept_in_utc], ids=["browser", "utc"])
async def test_an_identity_kept_in_another_json_form_finishes_its_login(
    native_provider_of: Callable[..., Any],
    keep: Callable[[ExternalIdentity | None], ExternalIdentity],
) -> None:
    deployment = await _deploy(native_provider_of, "native", _Assured)
    user = await deployment.person()
    pending = await deployment.log_in(user)
    assert pending.requires_mfa and pending.mfa_challenge_id
    code = await deployment.native.code_sent_to(user.id)

    done = await deployment.gateway.authenticate_with_mfa(
        pending.mfa_challenge_id, code, deployment.org, keep(pending.external_identity)
    )

    assert done.is_ok, done.error
    assert done.user.id == user.id


class _Directory(ChallengeNative):
    """An application's second factor after an outside directory's password check, which
    knows nothing of the store's deactivations: it vouches for the address (how it checks
    the password is not this test's)."""

    async def authenticate(
        self, credentials: Credentials, organization_id: str
    ) -> ExternalIdentity:
        email = credentials.to_dict()["email"]
        return ExternalIdentity(
            provider_type="directory",
            provider_id="directory",
            external_id=email,
            email=email,
            attributes={"email_verified": True},
        )


async def test_a_deactivated_user_is_refused_before_a_code_is_sent(
    native_provider_of: Callable[..., Any],
) -> None:
    deployment = await _deploy(native_provider_of, "native", _Directory)
    user = await deployment.person()
    # Verified, so that the directory's identity is linked to her account by its address.
    assert (
        await deployment.gateway.update_user(
            user.id, UserUpdateInput(is_active=False, is_verified=True), deployment.org
        )
    ).is_ok

    answer = await deployment.log_in(user)

    assert not answer.requires_mfa
    assert answer.error.code is ErrorCode.AUTHENTICATION_FAILED, answer
    assert await deployment.native.challenges_opened_for(user.id) == 0


async def test_an_mfa_login_finishes_with_the_code_in_any_process(
    deployment: Deployment,
) -> None:
    user = await deployment.person()
    pending = await deployment.log_in(user)
    assert pending.requires_mfa and pending.mfa_challenge_id
    challenge, identity = pending.mfa_challenge_id, kept(pending.external_identity)
    later = await deployment.other()

    wrong = await later.authenticate_with_mfa(challenge, "not-the-code", deployment.org, identity)
    assert wrong.error.code is ErrorCode.MFA_VERIFICATION_FAILED
    code = await deployment.native.code_sent_to(user.id)
    done = await later.authenticate_with_mfa(challenge, code, deployment.org, identity)

    assert done.is_ok, done.error
    assert done.user.id == user.id
    checked = await deployment.gateway.validate_session(done.token.access_token, deployment.org)
    assert checked.unwrap().id == user.id
    again = await later.authenticate_with_mfa(challenge, code, deployment.org, identity)
    assert again.error.code is ErrorCode.MFA_VERIFICATION_FAILED  # a code is used once


async def test_the_second_step_finishes_on_a_process_whose_clock_is_behind(
    deployment: Deployment, monkeypatch: pytest.MonkeyPatch
) -> None:
    user = await deployment.person()
    pending = await deployment.log_in(user)
    assert pending.requires_mfa and pending.mfa_challenge_id
    code = await deployment.native.code_sent_to(user.id)
    later = await deployment.other()
    # The other process's clock, which reads the tokens, is half a minute behind this one's.
    behind = SimpleNamespace(time=lambda: time.time() - 30)
    monkeypatch.setattr("kavex.core.hmac_jwt.time", behind)

    done = await later.authenticate_with_mfa(
        pending.mfa_challenge_id, code, deployment.org, kept(pending.external_identity)
    )

    assert done.is_ok, done.error
    assert done.user.id == user.id


def _impersonation(native: ChallengeNative, victim: User) -> ExternalIdentity:
    """The identity the store's own login reports for ``victim``, as anyone who knows her id
    and address can write it."""
    return ExternalIdentity(
        provider_type=native.provider_type,
        provider_id=native.provider_id,
        external_id=victim.id,
        email=victim.email,
    )


async def _victim_at_home(d: Deployment, pending: AuthenticationResult, me: User) -> Any:
    victim = await d.person()
    identity = _impersonation(d.native, victim)
    code = await d.native.code_sent_to(me.id)
    return victim, (pending.mfa_challenge_id, code, d.org, identity)


async def _victim_elsewhere(d: Deployment, pending: AuthenticationResult, me: User) -> Any:
    elsewhere = await d.native.create_organization(OrganizationCreateInput(name=uuid.uuid4().hex))
    victim = await d.person(elsewhere.id)
    identity = _impersonation(d.native, victim)
    code = await d.native.code_sent_to(me.id)
    return victim, (pending.mfa_challenge_id, code, elsewhere.id, identity)


async def _challenge_altered(d: Deployment, pending: AuthenticationResult, me: User) -> Any:
    challenge = pending.mfa_challenge_id or ""
    altered = challenge[:-1] + ("A" if challenge[-1] != "A" else "B")
    code = await d.native.code_sent_to(me.id)
    return me, (altered, code, d.org, kept(pending.external_identity))


async def _identity_altered(d: Deployment, pending: AuthenticationResult, me: User) -> Any:
    # What the password check vouched for, dropped: the native login's seal of the password.
    identity = kept(pending.external_identity).model_copy(update={"attributes": {}})
    code = await d.native.code_sent_to(me.id)
    return me, (pending.mfa_challenge_id, code, d.org, identity)


@pytest.mark.parametrize(
    "forge",
    [_victim_at_home, _victim_elsewhere, _challenge_altered, _identity_altered],
    ids=["another-users-identity", "another-organization", "challenge-altered", "identity-altered"],
)
async def test_a_challenge_finishes_only_the_login_it_was_opened_for(
    deployment: Deployment, forge: Callable[..., Awaitable[Any]]
) -> None:
    me = await deployment.person()
    pending = await deployment.log_in(me)
    assert pending.requires_mfa
    target, (challenge, code, org, identity) = await forge(deployment, pending, me)

    answer = await deployment.gateway.authenticate_with_mfa(challenge, code, org, identity)

    assert answer.is_err and answer.error.code in REFUSALS, answer
    assert await deployment.sessions_of(target) == []


async def _password_through_the_gateway(d: Deployment, user: User) -> None:
    assert (await d.gateway.set_user_password(user.id, NEW, d.org)).is_ok


async def _password_through_another_process(d: Deployment, user: User) -> None:
    assert (await (await d.other()).set_user_password(user.id, NEW, d.org)).is_ok


async def _password_at_the_store(d: Deployment, user: User) -> None:
    await d.native.change_password(user.id, NEW, OLD)


async def _user_deactivated(d: Deployment, user: User) -> None:
    assert (await d.gateway.update_user(user.id, UserUpdateInput(is_active=False), d.org)).is_ok


async def _organization_deactivated(d: Deployment, user: User) -> None:
    await d.native.update_organization(d.org, OrganizationUpdateInput(is_active=False))


async def _undo_deactivations(d: Deployment, user: User) -> None:
    await d.native.update_organization(d.org, OrganizationUpdateInput(is_active=True))
    await d.native.update_user(user.id, UserUpdateInput(is_active=True), d.org)


# What happens between the two steps, the answer the second step gets, and whether a provider
# written to the published protocols can tell (a password replaced elsewhere is recorded by the
# store, which only its own road asks).
MEANWHILE = [
    (_password_through_the_gateway, ErrorCode.AUTHENTICATION_FAILED, True),
    (_password_through_another_process, ErrorCode.AUTHENTICATION_FAILED, False),
    (_password_at_the_store, ErrorCode.AUTHENTICATION_FAILED, False),
    (_user_deactivated, ErrorCode.AUTHENTICATION_FAILED, True),
    (_organization_deactivated, ErrorCode.ORGANIZATION_INACTIVE, True),
]


@pytest.mark.parametrize(
    ("meanwhile", "expected", "published_tells"),
    MEANWHILE,
    ids=["password-gateway", "password-elsewhere", "password-store", "user", "organization"],
)
async def test_the_second_step_keeps_the_rules_of_the_password_road(
    deployment: Deployment,
    meanwhile: Callable[[Deployment, User], Awaitable[None]],
    expected: ErrorCode,
    published_tells: bool,
) -> None:
    if not published_tells and deployment.road == "published":
        pytest.skip("only the store's own road reads what the store recorded")
    user = await deployment.person()
    pending = await deployment.log_in(user)
    assert pending.requires_mfa
    code = await deployment.native.code_sent_to(user.id)
    await meanwhile(deployment, user)

    answer = await deployment.gateway.authenticate_with_mfa(
        pending.mfa_challenge_id or "", code, deployment.org, kept(pending.external_identity)
    )

    assert answer.is_err and answer.error.code is expected, answer
    await _undo_deactivations(deployment, user)
    assert await deployment.sessions_of(user) == []  # none waits for a reactivation either


async def test_a_second_step_that_cannot_finish_spends_nothing(deployment: Deployment) -> None:
    """A second step sent without the login's identity, or with a challenge id the gateway
    did not sign, is refused before the provider sees the code: the code still finishes the
    login when it is sent as the pending result says."""
    me = await deployment.person()
    pending = await deployment.log_in(me)
    assert pending.requires_mfa and pending.mfa_challenge_id
    code = await deployment.native.code_sent_to(me.id)
    challenge, org = pending.mfa_challenge_id, deployment.org

    for unfinished in (
        deployment.gateway.authenticate_with_mfa(challenge, code, org, None),
        deployment.gateway.authenticate_with_mfa(
            challenge + "x", code, org, pending.external_identity
        ),
    ):
        refused = await unfinished
        assert refused.is_err and refused.error.code in REFUSALS, refused
    assert await deployment.native.challenges_opened_for(me.id) == 1

    done = await deployment.gateway.authenticate_with_mfa(
        challenge, code, org, kept(pending.external_identity)
    )
    assert done.is_ok, done.error
    assert done.user.id == me.id


async def _user_store_away(d: Deployment, user: User) -> None:
    async def unreachable(*args: Any, **kwargs: Any) -> Any:
        raise ProviderUnavailableError("the store does not answer")

    for read in ("get_user_by_id", "get_user_standing"):
        setattr(d.native, read, unreachable)


async def _user_store_back(d: Deployment, user: User) -> None:
    for read in ("get_user_by_id", "get_user_standing"):
        delattr(d.native, read)


# What keeps a second step from finishing for a while, the answer it gets, and its undoing.
FOR_A_WHILE = {
    "user-store-away": (_user_store_away, ErrorCode.PROVIDER_UNAVAILABLE, _user_store_back),
    "user": (_user_deactivated, ErrorCode.AUTHENTICATION_FAILED, _undo_deactivations),
    "organization": (
        _organization_deactivated,
        ErrorCode.ORGANIZATION_INACTIVE,
        _undo_deactivations,
    ),
}


@pytest.mark.parametrize("moment", FOR_A_WHILE)
async def test_a_second_step_refused_for_a_while_spends_nothing(
    deployment: Deployment, moment: str
) -> None:
    """A second step that cannot finish for now (the user store away, the user or her
    organisation deactivated) is refused before the provider sees the code: once that is
    undone, the same code finishes the login."""
    start, expected, undo = FOR_A_WHILE[moment]
    user = await deployment.person()
    pending = await deployment.log_in(user)
    assert pending.requires_mfa and pending.mfa_challenge_id
    code = await deployment.native.code_sent_to(user.id)

    def second_step() -> Awaitable[AuthenticationResult]:
        return deployment.gateway.authenticate_with_mfa(
            pending.mfa_challenge_id or "", code, deployment.org, kept(pending.external_identity)
        )

    await start(deployment, user)
    refused = await second_step()
    await undo(deployment, user)
    assert refused.is_err and refused.error.code is expected, refused

    done = await second_step()
    assert done.is_ok, done.error
    assert done.user.id == user.id
