"""Which introspection answers and user records the provider accepts: the audience and
organisation rules over hand-made cases and over any JSON an answer may hold."""

from __future__ import annotations

from typing import Any

import pytest
from hypothesis import given
from hypothesis import strategies as st
from pydantic import ValidationError

from kavex.providers.keycloak import KeycloakConfig
from kavex.providers.keycloak.acceptance import (
    KEYCLOAK_OWN_CLIENTS,
    accepted_organization,
    bearer_credential,
    issued_to_accepted_client,
)
from kavex.providers.keycloak.mappers import MalformedClaimError
from tests.support.keycloak_standin import access_token

CONFIG = KeycloakConfig(client_id="backend", accepted_client_ids=["front"])


@pytest.mark.parametrize(
    ("answer", "accepted"),
    [
        ({"azp": "backend"}, True),
        ({"azp": "front"}, True),
        ({"aud": "backend", "azp": "other"}, True),
        ({"aud": ["account", "front"], "azp": "other"}, True),
        ({"aud": ["account"], "azp": "other"}, False),
        ({"aud": "Backend"}, False),
        ({"aud": [["backend"]], "azp": ["backend"]}, False),
        ({"client_id": "backend"}, False),  # RFC 7662's client_id is not the audience
        ({}, False),
        # Meant for another service, though issued to the back end (a token exchange).
        ({"aud": "reports", "azp": "backend"}, False),
        ({"aud": ["reports", "account"], "azp": "backend"}, False),
        # An audience of Keycloak's own clients, or none, leaves it to the azp.
        ({"aud": ["account", "realm-management"], "azp": "backend"}, True),
        ({"aud": [], "azp": "backend"}, True),
        ({"aud": None, "azp": "backend"}, True),
        # An audience in no readable form refuses the token.
        ({"aud": 7, "azp": "backend"}, False),
        ({"aud": ["account", 7], "azp": "backend"}, False),
    ],
)
def test_a_token_is_meant_for_an_accepted_client(answer: dict[str, Any], accepted: bool) -> None:
    assert issued_to_accepted_client(answer, CONFIG) is accepted


@pytest.mark.parametrize(
    ("answer", "carried", "accepted"),
    [
        # Introspection adds the back end to the audience of a token minted for another service.
        ({"aud": ["reports", "backend"], "azp": "backend"}, {"aud": "reports"}, False),
        ({"aud": "backend", "azp": "backend"}, {"aud": ["reports", "account"]}, False),
        ({"aud": "backend", "azp": "other"}, {"aud": "front"}, True),
        # A token's own audience of Keycloak's clients alone leaves it to the azp.
        ({"aud": "backend", "azp": "backend"}, {"aud": ["account"]}, True),
        ({"aud": "backend", "azp": "other"}, {"aud": ["account"]}, False),
        # A token that carries no audience (a lightweight one) is judged by its answer.
        ({"aud": "backend", "azp": "other"}, {}, True),
        ({"azp": "backend"}, {"aud": None}, True),
        # An audience the token carries in no readable form refuses it.
        ({"aud": "backend", "azp": "backend"}, {"aud": 7}, False),
        ({"aud": "backend", "azp": "backend"}, {"aud": ["backend", {}]}, False),
    ],
)
def test_the_audience_the_token_carries_counts_beside_its_introspection(
    answer: dict[str, Any], carried: dict[str, Any], accepted: bool
) -> None:
    assert issued_to_accepted_client(answer, CONFIG, carried) is accepted
    introspected = {"active": True, "typ": "Bearer", **answer}
    assert bearer_credential(introspected, access_token(**carried), CONFIG) is accepted


@pytest.mark.parametrize(
    "token", ["opaque", "a.b", "a.b.c", access_token()[:-13] + "!.c2lnbmF0dXJl", "e30.W10.c2ln"]
)
def test_a_token_whose_own_claims_cannot_be_read_is_no_credential(token: str) -> None:
    # Every access token of Keycloak's is a JWS of its claims: any other token is none.
    answer = {"active": True, "typ": "Bearer", "aud": "backend", "azp": "backend"}
    assert bearer_credential(answer, token, CONFIG) is False
    assert bearer_credential(answer, access_token(), CONFIG) is True


@pytest.mark.parametrize(
    ("carried", "default", "requested", "expected"),
    [
        ("org-a", None, "org-a", "org-a"),
        ("org-a", None, "org-b", None),
        ("org-a", "org-b", "org-b", None),
        (None, None, "org-a", None),
        ("", None, "org-a", None),
        # A multivalued mapper's form of one organisation.
        (["org-a"], None, "org-a", "org-a"),
        (["org-a"], "org-b", "org-b", None),
        (None, "org-a", "org-a", "org-a"),
        (None, "org-a", "org-b", None),
        (None, None, None, "default"),
        ("org-a", None, None, "org-a"),
        (None, "org-a", None, "org-a"),
        # An empty organisation is one that holds nobody, whatever the token names.
        ("org-a", None, "", None),
        (None, "org-a", "", None),
        (None, None, "", None),
        ("", None, "", None),
        (None, "", "", None),
        ("", "", "", None),
    ],
)
def test_the_organisation_a_token_or_user_counts_in(
    carried: Any, default: str | None, requested: str | None, expected: str | None
) -> None:
    config = KeycloakConfig(client_id="backend", default_organization_id=default)
    assert accepted_organization(carried, requested, config) == expected


@pytest.mark.parametrize("carried", [7, True, {"id": "org-a"}, [], [""], ["org-a", "org-b"], [7]])
@pytest.mark.parametrize("requested", [None, "org-a", "org-b"])
def test_an_organisation_claim_in_no_readable_form_never_counts_in_the_default(
    carried: Any, requested: str | None
) -> None:
    config = KeycloakConfig(client_id="backend", default_organization_id="org-b")
    with pytest.raises(MalformedClaimError, match="organisation token mapper"):
        accepted_organization(carried, requested, config)


_json = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=8),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=4), inner),
    max_leaves=8,
)
_answers = st.dictionaries(st.sampled_from(["aud", "azp", "organization_id", "sub"]), _json)
_carried = st.dictionaries(st.just("aud"), _json)


def _meant_for_accepted(audience: Any, authorized_party: Any) -> bool:
    """Meant for an accepted client, or for none but Keycloak's own and issued to one."""
    audience = [] if audience is None else [audience] if isinstance(audience, str) else audience
    readable = isinstance(audience, list) and all(isinstance(a, str) for a in audience)
    services = set(audience) - KEYCLOAK_OWN_CLIENTS if readable else set()
    return readable and bool(
        services & CONFIG.accepted_clients
        or (
            not services
            and isinstance(authorized_party, str)
            and authorized_party in CONFIG.accepted_clients
        )
    )


@given(_answers, _carried, st.sampled_from([None, "", "org-a", "org-b"]))
def test_any_answer_is_judged_without_error_and_only_by_its_own_claims(
    answer: dict[str, Any], carried: dict[str, Any], requested: str | None
) -> None:
    accepted = issued_to_accepted_client(answer, CONFIG, carried)
    # The introspection's audience and, where the token carries one, the token's own.
    assert accepted == (
        _meant_for_accepted(answer.get("aud"), answer.get("azp"))
        and ("aud" not in carried or _meant_for_accepted(carried["aud"], answer.get("azp")))
    )
    claim = answer.get("organization_id")
    if isinstance(claim, list) and len(claim) == 1 and isinstance(claim[0], str) and claim[0]:
        claim = claim[0]
    try:
        organization = accepted_organization(answer.get("organization_id"), requested, CONFIG)
    except MalformedClaimError:
        # Only an organisation named in no readable form refuses: never a default stands in.
        assert not (claim is None or isinstance(claim, str))
        return
    if requested is not None:
        # Only the organisation named, and only when the token names it; "" holds nobody.
        named = requested and claim == requested
        assert organization == (requested if named else None)


@given(st.text(max_size=40))
def test_any_server_url_is_refused_or_kept_absolute_without_a_trailing_slash(url: str) -> None:
    for candidate in (url, f"https://{url}", f"http://h/{url}"):
        try:
            config = KeycloakConfig(server_url=candidate, client_id="c")
        except ValidationError as error:
            assert [e["loc"] for e in error.errors()] == [("server_url",)]
            continue
        assert config.server_url.startswith(("http://", "https://"))
        assert not config.server_url.endswith("/")
