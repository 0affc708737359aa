"""Hypothesis strategies for hostile DPoP input: proofs signed with the sender's own key but
holding any header and claims, broken compact texts, odd JWKs and tokens."""

from __future__ import annotations

import time
from typing import Any

from hypothesis import strategies as st

from kavex.dpop import compute_access_token_hash
from tests.support.dpop import URL, ProofKey, b64json, b64url

# Numbers beyond any clock, beyond float, beyond datetime, and not finite.
EXTREME_NUMBERS = [
    10**400,
    -(10**400),
    2**63,
    -(2**63) - 1,
    253402300800,
    -62135596801,
    1e308,
    -1e308,
    float("inf"),
    float("-inf"),
    float("nan"),
    0.5,
    True,
]
PRIVATE_MEMBERS = ["d", "p", "q", "dp", "dq", "qi", "oth", "k"]

scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(),
    st.sampled_from(EXTREME_NUMBERS),
    st.text(max_size=8),
)
json_values = st.recursive(
    scalars,
    lambda inner: (
        st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=4), inner, max_size=3)
    ),
    max_leaves=8,
)


def _nest(depth: int) -> Any:
    value: Any = []
    for _ in range(depth):
        value = [value]
    return value


urls = st.one_of(
    st.just(URL),
    st.sampled_from(
        [
            f"{URL};p",
            f"{URL}\t",
            "https://api.example.com/res\nource",
            "https://[::1/x",
            f"{URL}?q#f",
            "HTTPS://api.example.com/resource",
            "\x00" + URL,
            URL + "\x85",
        ]
    ),
    st.text(max_size=30),
)


def hostile_jwks(key: ProofKey) -> st.SearchStrategy[Any]:
    """The sender's JWK with members added, changed or dropped, or something else entirely."""
    member = st.sampled_from([*PRIVATE_MEMBERS, "kid", "kty", "crv", "x", "y", "n", "e", "alg"])
    edited = st.dictionaries(member, json_values, max_size=3).map(
        lambda extra: {**key.jwk, **extra}
    )
    dropped = st.sampled_from(sorted(key.jwk)).map(
        lambda name: {k: v for k, v in key.jwk.items() if k != name}
    )
    return st.one_of(st.just(dict(key.jwk)), edited, dropped, json_values)


def _edits(**members: st.SearchStrategy[Any]) -> st.SearchStrategy[dict[str, Any]]:
    """One or two of ``members`` set to a value drawn from its strategy; often none."""
    edit = st.one_of(*(st.tuples(st.just(name), values) for name, values in members.items()))
    return st.lists(edit, max_size=2).map(dict)


def hostile_headers(key: ProofKey) -> st.SearchStrategy[dict[str, Any]]:
    return _edits(
        typ=st.one_of(st.just("DPoP+JWT"), json_values),
        alg=st.one_of(st.sampled_from(["ES384", "none", "HS256", "RS256"]), json_values),
        jwk=hostile_jwks(key),
        kid=st.one_of(st.text(max_size=4), json_values),
        crit=st.one_of(st.just(["b64"]), json_values),
        b64=st.one_of(st.just(False), json_values),
    ).map(lambda edits: {"typ": "dpop+jwt", "alg": key.alg, "jwk": dict(key.jwk), **edits})


def hostile_claims(token: str | None = None) -> st.SearchStrategy[dict[str, Any]]:
    """A good proof's claims with one or two of them replaced; ``token``'s ath is among the
    values tried for `ath`."""
    good_ath = [] if token is None else [compute_access_token_hash(token)]
    # The clock is read at each draw, not here: a test module builds this strategy when it is
    # imported, and a loaded run draws from it minutes later, when a proof of the import's
    # moment is refused as stale before any other check is reached.
    return _edits(
        jti=st.one_of(st.uuids().map(str), json_values),
        htm=st.one_of(st.sampled_from(["get", "POST"]), json_values),
        htu=st.one_of(urls, json_values),
        iat=st.one_of(
            st.integers(-400, 400).map(lambda offset: int(time.time()) + offset),
            st.sampled_from(EXTREME_NUMBERS),
            json_values,
        ),
        ath=st.one_of(st.sampled_from([*good_ath, "x" * 43, "é"]), json_values),
        nonce=json_values,
        sub=json_values,
        exp=json_values,
        nbf=json_values,
    ).flatmap(
        # A fresh jti under every proof, so that replay detection refuses only real replays.
        lambda edits: st.uuids().map(
            lambda jti: {
                "jti": str(jti),
                "htm": "GET",
                "htu": URL,
                "iat": int(time.time()),
                **edits,
            }
        )
    )


def signed_proofs(key: ProofKey, token: str | None = None) -> st.SearchStrategy[str]:
    """Proofs whose signature holds (the sender's own key) around hostile parts."""
    deep = st.integers(min_value=500, max_value=3000).map(
        lambda depth: key.sign(
            {"jti": "j", "htm": "GET", "htu": URL, "iat": int(time.time()), "x": _nest(depth)}
        )
    )
    return st.one_of(st.builds(key.sign, hostile_claims(token), hostile_headers(key)), deep)


broken_proofs = st.one_of(
    st.text(max_size=40),
    st.builds("{}.{}.{}".format, *[st.text(max_size=10)] * 3),
    st.builds(lambda value: f"{b64json(value)}.{b64json({})}.{b64url(b'x')}", json_values),
    st.sampled_from([None, 5, b"a.b.c", ["a", "b"]]),
)
"""Texts, and values, that are no proof at all."""


def any_proofs(key: ProofKey, token: str | None = None) -> st.SearchStrategy[object]:
    return st.one_of(signed_proofs(key, token), broken_proofs)
