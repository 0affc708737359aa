"""The HTTP client of one Keycloak realm: OIDC endpoints, administrator token and Admin REST API.

Requests go through one pooled HTTP client per event loop (``kavex.core.loop_pool``), so
connections are reused; ``close`` releases it. The administrator token is kept until shortly
before it expires, renewed with its refresh token where it can be (so the master realm keeps
one administrator session), and fetched again after an Admin REST call answers 401. A server
that cannot be reached (no answer, a time-out), that answers 5xx or 429, or whose success
answer is not the JSON the operation expects (a maintenance page, truncated JSON, an
introspection whose "active" is no boolean) makes every operation raise
``ProviderUnavailableError``: an outage is no inactive token and no missing user. So does a
refusal of Kavex's own credentials: an introspection answered with anything but 200 or 400 (a
wrong client secret, realm or path), an administrator login refused, and an Admin REST call refused
with 401 or 403 (an account without rights in the realm); every token and user would be
refused alike. Any other refused request (an unexpected status) is logged and answered with
the operation's empty value: none, false or a new empty list. Failures of the realm's own
endpoints are logged at ERROR once per distinct cause, and their repeats at DEBUG until the
endpoint answers again.
"""

from __future__ import annotations

import asyncio
import base64
import logging
import math
import re
import weakref
from collections.abc import AsyncIterator, Awaitable, Callable, Mapping
from dataclasses import dataclass
from functools import partial
from time import monotonic
from typing import Any, NoReturn, TypeVar
from urllib.parse import quote, unquote

try:
    import httpx
except ImportError as exc:  # pragma: no cover - depends on the installed extras
    raise ImportError(
        "The Keycloak client needs httpx; install it with: pip install 'kavex[keycloak]'"
    ) from exc

from kavex.core.answer_text import answer_text
from kavex.core.client_text import storable_text
from kavex.core.credential_size import REQUEST_TOO_LARGE, credential_too_long
from kavex.core.email_lookup import holder_of_address
from kavex.core.exceptions import ProviderUnavailableError
from kavex.core.failure_log import FailureLog
from kavex.core.listing import selected_from
from kavex.core.loop_pool import LoopPool, running_loop
from kavex.core.text_arguments import checks_text_arguments
from kavex.core.token_text import is_token_text as _is_token_text
from kavex.core.unavailability import (
    AnswerObject,
    answered_malformed,
    answered_unavailable,
    answers_unavailable,
    got_no_answer,
    refused_credentials,
)
from kavex.providers.keycloak.config import MAX_LISTED_SETTING, KeycloakConfig
from kavex.providers.keycloak.types import KeycloakClientCreateRequest, KeycloakClientUpdateRequest

__all__ = ["USER_PAGE", "KeycloakClient", "unstorable_client"]

logger = logging.getLogger(__name__)

# The exception's class and the request line only: a transport error's text may quote the
# request, a header with a token among it.
_LOG_REQUEST_FAILED = "Keycloak request failed: %s (%s %s)"
_LOG_API_ERROR = "Keycloak API error: %d - %s"
_LOG_UNSENDABLE = "Keycloak request to %s not sent: %s"
_CANNOT_ENCODE = "its URL or a value in it cannot be encoded"
_EMPTY_NAME = "an identifier in its path is empty, so it names nothing"
_LOG_CLIENT_REFUSED = "Keycloak refused client %r at the %s endpoint (%d %s): %s"
_LOG_ADMIN_REFUSED = "Keycloak refused the administrator account %r (%s, %d %s): %s"
_LOG_REALM_NOT_SERVED = "Keycloak's Admin REST API does not serve realm %r (404 %s): %s"
_CHECK_CLIENT = "check client_id and client_secret"
_CHECK_REALM = "check server_url and realm"
_CHECK_CLIENT_KIND = "check that client_id names a confidential client of the realm"
_CHECK_CLIENT_ALL = "check server_url, realm, client_id and client_secret"
_CHECK_ADMIN_LOGIN = "check admin_username and admin_password"
_CHECK_ADMIN_RIGHTS = "check that the account administers the realm (its users, roles and clients)"
_CONTENT_TYPE_JSON = "application/json"
_FORM = "application/x-www-form-urlencoded"
# The statuses by which Keycloak refuses what the caller sent: a request it cannot read, an
# object it does not hold (its 404s about anything else are an outage, ``_admin_send``) or
# holds already, a request too large.
_REFUSED_AS_THE_CALLERS = frozenset({400, 404, 409}) | REQUEST_TOO_LARGE

_HEALTH_CHECK_TIMEOUT = 5
# No active token has this value, so a working introspection answers it with "active" false.
_HEALTH_PROBE_TOKEN = "kavex-health-check"
_CLIENT_LIST_MAX = 1000
# The texts of a client representation Keycloak keeps in columns of this many characters; a
# longer one it answers with a 500.
_CLIENT_TEXT_COLUMNS = ("clientId", "name", "description", "protocol", "secret")
_CLIENT_COLUMN_LENGTH = 255
_SERVICE_ACCOUNT_PREFIX = "service-account-"
_COUNTED_AS_KEYCLOAK_DOES = " as Keycloak counts them (one beyond U+FFFF as two)"
# The form of a protocol's id: Keycloak answers another (or one it does not know) with a 500.
_PROTOCOL_ID = re.compile(r"[a-z0-9][a-z0-9._-]*", re.ASCII)
# Users asked for at a time when a listing is read page by page.
USER_PAGE = 100
# The "error" of the Admin REST API's 404 for each kind of object not being there; any other
# 404 (the realm's "Realm not found.") is no answer about the object.
_NO_SUCH_USER = frozenset({"User not found"})
_NO_SUCH_ROLE = frozenset({"Could not find role"})
# A role mapping's write names a role (by id and name) the realm does not hold.
_NO_SUCH_MAPPED_ROLE = frozenset({"Role not found"})
_NO_SUCH_CLIENT = frozenset({"Could not find client"})
# Keycloak spells it with three s's; the fixed spelling is read too.
_NO_SUCH_SESSION = frozenset({"Sesssion not found", "Session not found"})
_ADMIN_TOKEN_PATH = "/realms/master/protocol/openid-connect/token"
_ROLE_MAPPINGS = "/users/{}/role-mappings/realm"
_POOL_LIMITS = httpx.Limits(
    max_keepalive_connections=20, max_connections=100, keepalive_expiry=30.0
)
# A kept token is renewed this long before it expires, or at half its life when that is shorter.
_TOKEN_RENEWAL_MARGIN_S = 10.0
# A lifetime beyond this is not believed; the token is then used once and not kept.
_MAX_TOKEN_LIFETIME_S = 86_400.0
# How much of a caller's id, name or client id, or of a URL, a log line shows.
_NAME_SHOWN = 80
_URL_SHOWN = 200

# The endpoints whose failures are logged once per cause.
_INTROSPECTION = "introspection"
_REVOCATION = "revocation"
_USERINFO = "userinfo"
_ADMIN_TOKEN = "admin token"
_ADMIN_API = "Admin REST API"

JSONObject = dict[str, Any]
T = TypeVar("T")

PROVIDER_NAME = "keycloak"
_SERVICE = "Keycloak"
# The client refused its own request (a scheme it cannot speak, a header it cannot send):
# nothing reached the server, so it says nothing about the server.
_LOCAL_ERRORS = (httpx.LocalProtocolError, httpx.UnsupportedProtocol)


def _shown(value: object, limit: int = _NAME_SHOWN) -> str:
    """A caller's text (or a value an answer gave) as a log line shows it: escaped, so that it
    cannot start a line of its own, and cut short."""
    return storable_text(value if isinstance(value, str) else repr(value), limit)


def _request_of(method: str, url: str) -> str:
    # The request line without its query: no token, no body text.
    return f"{method} {httpx.URL(url).path}"


def _malformed_of(response: httpx.Response) -> Callable[[str], ProviderUnavailableError]:
    """The outage of ``response`` being malformed, for a reason."""
    request = _request_of(response.request.method, str(response.request.url))
    return partial(answered_malformed, _SERVICE, PROVIDER_NAME, request, response.status_code)


class _MalformedAnswer(Exception):
    """A success answer whose body is not the JSON the operation expects."""

    def __init__(self, response: httpx.Response, reason: str) -> None:
        super().__init__(reason)
        self.outage = _malformed_of(response)(reason)


class _Unsendable(Exception):
    """A request that cannot be built: an invalid URL, text that is not valid Unicode, or an
    empty identifier in its path."""

    def __init__(self, url: str, reason: str = _CANNOT_ENCODE) -> None:
        super().__init__(url)
        self.url = url
        self.reason = reason


def unstorable_client(client_data: Mapping[str, Any]) -> str | None:
    """Why Keycloak cannot store the client ``client_data`` describes, or none when it may:
    a text longer than its column, an attribute name longer than its column, or a protocol
    that is no protocol's id. Keycloak answers each with a 500, which would read as an
    outage; what passes may still be refused, by Keycloak's own checks."""
    longest = _CLIENT_COLUMN_LENGTH
    texts = [(f'its "{key}"', client_data.get(key), longest, "") for key in _CLIENT_TEXT_COLUMNS]
    if client_data.get("serviceAccountsEnabled") is True:
        # The service account's user is named after the client, within the same bound.
        texts.insert(
            0,
            (
                'its "clientId"',
                client_data.get("clientId"),
                longest - len(_SERVICE_ACCOUNT_PREFIX),
                " for a client with a service account",
            ),
        )
    attributes = client_data.get("attributes")
    if isinstance(attributes, Mapping):
        texts.extend(
            ("the name of one of its attributes", name, longest, "") for name in attributes
        )
    for what, value, most, kind in texts:
        if not isinstance(value, str):
            continue
        length = _length_in_keycloak(value)
        if length > most:
            counted = "" if length == len(value) else _COUNTED_AS_KEYCLOAK_DOES
            return (
                f"{what} is {length} characters long{counted}, and Keycloak keeps at most "
                f"{most}{kind}"
            )
    protocol = client_data.get("protocol")
    if isinstance(protocol, str) and _PROTOCOL_ID.fullmatch(protocol) is None:
        return f'its "protocol" \'{_shown(protocol)}\' names no protocol (as "openid-connect")'
    return None


def _length_in_keycloak(text: str) -> int:
    # As Java counts, and so the columns of Keycloak's own database (H2): in UTF-16 units, a
    # character beyond U+FFFF as two. Other databases count such a text no longer.
    return len(text.encode("utf-16-le", "surrogatepass")) // 2


def _unsendable_token(value: object) -> str | None:
    """Why a caller's token is not sent to the realm, or none when it may be: it is not token
    text, or it is longer than any token the realm issues."""
    if not _is_token_text(value):
        return "it is not token text"
    if credential_too_long(value):
        return "it is longer than any token the realm issues"
    return None


def _segment(value: str) -> str:
    """``value`` as exactly one URL path segment, never a query, fragment or dot segment. An
    empty value names nothing: in a path it would name the collection instead."""
    if not value:
        raise _Unsendable("", _EMPTY_NAME)
    encoded = quote(value, safe="", errors="surrogatepass")
    if encoded in (".", ".."):
        # URL normalisation would remove these, climbing to the parent resource.
        return encoded.replace(".", "%2E")
    return encoded


def _decode(response: httpx.Response) -> Any:
    try:
        return response.json()
    except (ValueError, RecursionError) as exc:
        raise _MalformedAnswer(response, f"the body is not JSON ({type(exc).__name__})") from None


def _json_object(response: httpx.Response) -> JSONObject:
    value = _decode(response)
    if not isinstance(value, dict):
        raise _MalformedAnswer(response, f"expected an object, got {type(value).__name__}")
    return AnswerObject(value, _malformed_of(response))


def _json_objects(response: httpx.Response) -> list[JSONObject]:
    value = _decode(response)
    if not isinstance(value, list) or not all(isinstance(item, dict) for item in value):
        raise _MalformedAnswer(response, "expected an array of objects")
    malformed = _malformed_of(response)
    return [AnswerObject(item, malformed) for item in value]


def _log_api_error(response: httpx.Response, message: str = _LOG_API_ERROR) -> None:
    # A sound server refusing what the caller sent is the caller's to mend, not an alarm.
    level = logging.WARNING if response.status_code in _REFUSED_AS_THE_CALLERS else logging.ERROR
    logger.log(level, message, response.status_code, _error_text(response))


def _object_on_200(response: httpx.Response) -> JSONObject | None:
    if response.status_code == 200:
        return _json_object(response)
    _log_api_error(response)
    return None


def _object_or_not_found(message: str, name: str) -> Callable[[httpx.Response], JSONObject | None]:
    """Read a 200 answer; a 404 (one about the object asked for: ``_admin``'s ``missing``) is
    a warning ``message`` about ``name``, not an error."""

    def answer(response: httpx.Response) -> JSONObject | None:
        if response.status_code == 404:
            logger.warning(message, _shown(name))
            return None
        return _object_on_200(response)

    return answer


def _the_one_asked(
    response: httpx.Response, record: JSONObject | None, member: str, asked: str
) -> JSONObject | None:
    """``record`` when its ``member`` is the identifier asked for; a record of another is no
    answer about the object asked for (``_MalformedAnswer``)."""
    if record is not None and record.get(member) != asked:
        raise _MalformedAnswer(response, f'the record\'s "{member}" is not the one asked for')
    return record


def _objects_on_200(response: httpx.Response) -> list[JSONObject]:
    if response.status_code == 200:
        return _json_objects(response)
    _log_api_error(response)
    return []


def _record_id(record: JSONObject) -> object:
    return record.get("id")


def _objects_or_outage(response: httpx.Response) -> list[JSONObject]:
    """A page of a listing: any answer but 200 would leave a part of it unread."""
    if response.status_code != 200:
        raise _MalformedAnswer(response, "a page of the listing was refused")
    return _json_objects(response)


def _roles_on_200(response: httpx.Response) -> list[JSONObject]:
    """Role representations, each named: a role without a name is no role Keycloak keeps."""
    roles = _objects_on_200(response)
    if not all(isinstance(role.get("name"), str) and role["name"] for role in roles):
        raise _MalformedAnswer(response, 'a role has no "name" text')
    return roles


def _written(response: httpx.Response, message: str = _LOG_API_ERROR) -> bool:
    if response.status_code in (200, 204):
        return True
    _log_api_error(response, message)
    return False


def _path_is_under(path: bytes, prefix: bytes) -> bool:
    prefix = prefix.rstrip(b"/") + b"/"
    if not path.startswith(prefix):
        return False
    # Encoded dot segments would climb out of the prefix once the server decodes them.
    return all(unquote(part.decode("ascii")) not in (".", "..") for part in path.split(b"/"))


def _error_member(response: httpx.Response) -> str | None:
    """The "error" text of a JSON error answer, else none."""
    try:
        body = response.json()
    except (ValueError, RecursionError):
        return None
    error = body.get("error") if isinstance(body, dict) else None
    return error if isinstance(error, str) else None


def _oauth_error(response: httpx.Response) -> str | None:
    """The OAuth "error" of an answer with its "error_description", or none."""
    try:
        body = response.json()
    except (ValueError, RecursionError):
        return None
    if not isinstance(body, dict) or not isinstance(body.get("error"), str):
        return None
    description = body.get("error_description")
    if isinstance(description, str) and description:
        return f"{body['error']}: {description}"
    return body["error"]


def _error_text(response: httpx.Response) -> str:
    """What a log line shows of an error answer: its OAuth error, else its body; without the
    request's secrets, escaped and cut short (``answer_text``)."""
    return answer_text(response, _oauth_error(response))


def _request_line(exc: httpx.RequestError) -> tuple[str, str]:
    try:
        request = exc.request
    except RuntimeError:  # an error raised before a request was attached to it
        return "", ""
    return request.method, str(request.url.copy_with(query=None))


def _lifetime(value: Any) -> float | None:
    """A token lifetime in seconds from an answer: a positive, finite, believable number."""
    if isinstance(value, bool) or not isinstance(value, int | float):
        return None
    if not math.isfinite(value) or not 0 < value <= _MAX_TOKEN_LIFETIME_S:
        return None
    return float(value)


def _renewal_time(obtained: float, lifetime: float | None) -> float:
    if lifetime is None:
        return obtained  # not kept: the next call fetches a new one
    return obtained + lifetime - min(_TOKEN_RENEWAL_MARGIN_S, lifetime / 2)


@dataclass(frozen=True)
class _AdminToken:
    """The master realm's administrator token as kept between calls."""

    access_token: str
    renew_at: float
    refresh_token: str | None
    refresh_until: float

    def fresh(self) -> bool:
        return monotonic() < self.renew_at

    def renewable(self) -> bool:
        return self.refresh_token is not None and monotonic() < self.refresh_until


# An id of the wrong type (bytes, a number, a list) would fail in the URL's encoding, or name
# the record its text names: it names nothing instead.
@checks_text_arguments
class KeycloakClient:
    """An asynchronous client of the realm that ``config`` names."""

    def __init__(self, config: KeycloakConfig) -> None:
        self.config = config
        self._pool: LoopPool[httpx.AsyncClient] = LoopPool(self._new_http, "Keycloak")
        self._admin_token: _AdminToken | None = None
        # One token request at a time per event loop, so a burst of calls shares one login.
        self._token_locks: weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, asyncio.Lock] = (
            weakref.WeakKeyDictionary()
        )
        self._failures = FailureLog(logger)

    async def close(self) -> None:
        """Close the pooled HTTP client; a later request opens a new one."""
        await self._pool.close()

    @property
    def administers(self) -> bool:
        """Whether administrator credentials are configured for the Admin REST API."""
        return bool(self.config.admin_username and self.config.admin_password)

    # -- the frame every request goes through ------------------------------------------------

    def _new_http(self) -> httpx.AsyncClient:
        return httpx.AsyncClient(verify=self.config.verify_ssl, limits=_POOL_LIMITS)

    async def _send(
        self,
        method: str,
        url: str,
        *,
        headers: Mapping[str, str] | None = None,
        basic_auth: tuple[str, str] | None = None,
        request_timeout: float | None = None,
        **content: Any,
    ) -> httpx.Response:
        """One request on the pooled HTTP client; the time-out is read from the configuration
        at every request. Raises ``ProviderUnavailableError`` when no answer comes or the
        answer says the server cannot serve now."""
        http = await self._pool.get()
        all_headers = dict(headers or {})
        try:
            if basic_auth is not None:
                pair = f"{basic_auth[0]}:{basic_auth[1]}".encode()
                all_headers["Authorization"] = "Basic " + base64.b64encode(pair).decode("ascii")
            request = http.build_request(
                method,
                url,
                headers=all_headers,
                timeout=self.config.timeout if request_timeout is None else request_timeout,
                **content,
            )
        except (UnicodeEncodeError, httpx.InvalidURL):
            raise _Unsendable(url) from None
        try:
            response = await http.send(request)
        except _LOCAL_ERRORS:
            raise
        except httpx.RequestError as exc:
            raise got_no_answer(
                _SERVICE, PROVIDER_NAME, _request_of(method, url), type(exc).__name__
            ) from exc
        if answers_unavailable(response.status_code):
            raise answered_unavailable(
                _SERVICE, PROVIDER_NAME, _request_of(method, url), response.status_code
            )
        return response

    async def _guarded(self, endpoint: str, exchange: Callable[[], Awaitable[T]], empty: T) -> T:
        """Run ``exchange``; a request that could not be sent gives ``empty``, an unreachable
        server and an answer that is not one raise ``ProviderUnavailableError``."""
        try:
            return await exchange()
        except httpx.RequestError as exc:
            method, url = _request_line(exc)
            self._failures.failed(
                endpoint,
                ("transport", type(exc).__name__),
                _LOG_REQUEST_FAILED,
                type(exc).__name__,
                method,
                _shown(url, _URL_SHOWN),
            )
        except _MalformedAnswer as exc:
            raise exc.outage from None
        except _Unsendable as exc:
            shown = _shown(exc.url, _URL_SHOWN)
            if self._settings_unsendable():
                # Every request would fail alike: the operator's to mend, an alarm.
                key = ("unsendable", exc.reason)
                self._failures.failed(endpoint, key, _LOG_UNSENDABLE, shown, exc.reason)
            else:
                # The caller's input made the request what it is: a refusal of the caller's
                # request, as Keycloak's 400 to it would be (``_log_api_error``).
                logger.warning(_LOG_UNSENDABLE, shown, exc.reason)
        return empty

    def _settings_unsendable(self) -> bool:
        """Whether the configured URLs or credentials cannot go into any request."""
        config = self.config
        try:
            for url in (config.admin_api_url, config.token_introspection_url):
                httpx.URL(url)
            secrets = (config.client_secret, config.admin_username, config.admin_password)
            for text in (config.client_id, *secrets):
                (text or "").encode()
        except (httpx.InvalidURL, UnicodeError):
            return True
        return False

    def _client_refused(self, endpoint: str, response: httpx.Response) -> NoReturn:
        """A refusal of this client at an endpoint that authenticates it: every token would be
        refused alike, so it is an outage, logged once per cause with the settings to check."""
        status = response.status_code
        check = {401: _CHECK_CLIENT, 403: _CHECK_CLIENT_KIND, 404: _CHECK_REALM}.get(
            status, _CHECK_CLIENT_ALL
        )
        reason = _error_text(response)
        client_id = self.config.client_id
        self._failures.failed(
            endpoint,
            (str(status), client_id, reason),
            _LOG_CLIENT_REFUSED,
            client_id,
            endpoint,
            status,
            reason,
            check,
        )
        raise self._refused(response, f"{check} (client {client_id!r})")

    def _admin_refused(self, endpoint: str, response: httpx.Response, check: str) -> NoReturn:
        """A refusal of the administrator account: every user, role and agent read would miss
        alike, so it is an outage, logged once per cause with the settings to check."""
        status = response.status_code
        reason = _error_text(response)
        username = self.config.admin_username or ""
        self._failures.failed(
            endpoint,
            (str(status), username, reason),
            _LOG_ADMIN_REFUSED,
            username,
            endpoint,
            status,
            reason,
            check,
        )
        raise self._refused(response, f"{check} (account {username!r})")

    @staticmethod
    def _refused(response: httpx.Response, check: str) -> ProviderUnavailableError:
        request = _request_of(response.request.method, str(response.request.url))
        return refused_credentials(_SERVICE, PROVIDER_NAME, request, response.status_code, check)

    def _admin_headers(self, token: str, *, json_body: bool = False) -> dict[str, str]:
        headers = {"Authorization": f"Bearer {token}"}
        if json_body:
            headers["Content-Type"] = _CONTENT_TYPE_JSON
        return headers

    async def _admin_send(
        self,
        method: str,
        url: str,
        *,
        json_header: bool = False,
        missing: frozenset[str] = frozenset(),
        **content: Any,
    ) -> httpx.Response | None:
        """One Admin REST request under the kept administrator token; a 401 drops the token
        and the request is sent once more under a new one. None when no token can be had.

        A 404 is handed on only when its "error" is one of ``missing``, Keycloak's words for
        the object the request names not being there; any other (the realm's "Realm not found.", a
        path the server does not serve) says the configured realm does not answer: every user
        and agent would read as missing alike, so it is an outage."""

        async def under_token() -> httpx.Response | None:
            token = await self._get_admin_token()
            if not token:
                return None
            headers = self._admin_headers(token, json_body=json_header)
            response = await self._send(method, url, headers=headers, **content)
            if response.status_code == 401:
                logger.debug("Keycloak refused the kept admin token; fetching a new one")
                self._forget_admin_token(token)
            return response

        response = await under_token()
        if response is not None and response.status_code == 401:
            response = await under_token()
        if response is None:
            return None
        if response.status_code == 401:
            self._admin_refused(_ADMIN_API, response, _CHECK_ADMIN_LOGIN)
        if response.status_code == 403:
            self._admin_refused(_ADMIN_API, response, _CHECK_ADMIN_RIGHTS)
        if response.status_code == 404 and _error_member(response) not in missing:
            self._realm_not_served(response)
        self._failures.answered(_ADMIN_API)
        return response

    def _realm_not_served(self, response: httpx.Response) -> NoReturn:
        """A 404 that is not about the object asked for: the realm (or the Admin REST API at
        ``server_url``) is not there, an outage logged once per cause."""
        reason = _error_text(response)
        realm = self.config.realm
        self._failures.failed(
            _ADMIN_API, ("404", realm, reason), _LOG_REALM_NOT_SERVED, realm, reason, _CHECK_REALM
        )
        request = _request_of(response.request.method, str(response.request.url))
        raise ProviderUnavailableError(
            f"Keycloak does not serve the configured realm: {request} answered 404; "
            f"{_CHECK_REALM} (realm {realm!r})",
            provider=PROVIDER_NAME,
        )

    async def _admin(
        self,
        method: str,
        path: str,
        empty: T,
        answer: Callable[[httpx.Response], T],
        *,
        names: tuple[str, ...] = (),
        params: Mapping[str, Any] | None = None,
        body: Any = None,
        missing: frozenset[str] = frozenset(),
    ) -> T:
        """One Admin REST call; ``answer`` reads the reply. Each "{}" of ``path`` is one of
        ``names`` as a single path segment; an empty one sends nothing. ``missing`` holds the
        "error" texts of Keycloak's 404 for the object named not being there (``_admin_send``)."""
        content: dict[str, Any] = {} if body is None else {"json": body}

        async def exchange() -> T:
            try:
                url = self.config.admin_api_url + path.format(*map(_segment, names))
            except _Unsendable as exc:
                raise _Unsendable(self.config.admin_api_url + path, exc.reason) from None
            response = await self._admin_send(
                method, url, json_header=body is not None, missing=missing, params=params, **content
            )
            return empty if response is None else answer(response)

        return await self._guarded(_ADMIN_API, exchange, empty)

    # -- OIDC endpoints and the administrator token ------------------------------------------

    def _introspection_request(
        self, access_token: str
    ) -> tuple[dict[str, str], tuple[str, str] | None]:
        """The form and Basic credentials of an introspection: a confidential client
        authenticates with its secret, any other names itself in the form."""
        return self._client_form({"token": access_token, "token_type_hint": "access_token"})

    def _client_form(self, form: dict[str, str]) -> tuple[dict[str, str], tuple[str, str] | None]:
        config = self.config
        if config.client_secret:
            return form, (config.client_id, config.client_secret)
        return {**form, "client_id": config.client_id}, None

    async def _introspect(
        self,
        access_token: str,
        request_timeout: float | None = None,
        *,
        dpop_proof: str | None = None,
        token_refused: Callable[[httpx.Response], None] | None = None,
    ) -> JSONObject | None:
        """The introspection answer of a 200, else none (logged once per cause). With
        ``dpop_proof``, the client's proof goes along for Keycloak to check it; a 400, which
        refuses the token (or the proof), is handed to ``token_refused``."""
        form, basic_auth = self._introspection_request(access_token)
        headers = None if dpop_proof is None else {"DPoP": dpop_proof}

        async def exchange() -> JSONObject | None:
            response = await self._send(
                "POST",
                self.config.token_introspection_url,
                headers=headers,
                basic_auth=basic_auth,
                request_timeout=request_timeout,
                data=form,
            )
            if response.status_code == 200:
                answer = _json_object(response)
                # RFC 7662 makes "active" a required boolean: anything else is no answer.
                if not isinstance(answer.get("active"), bool):
                    raise _MalformedAnswer(response, '"active" is not a boolean')
                self._failures.answered(_INTROSPECTION)
                return answer
            if response.status_code in REQUEST_TOO_LARGE:
                # The token or proof handed on was too large for the server: a refusal of what
                # the caller sent, not of this client.
                logger.debug(
                    "Token is not active: Keycloak refused it as too large (%d)",
                    response.status_code,
                )
                self._failures.answered(_INTROSPECTION)
                return None
            if response.status_code == 400:
                # Keycloak's answer to a token it cannot read at all (a JWT of a form it does
                # not issue), or to a forwarded proof it refuses: a refusal of that token, not
                # of the request.
                if token_refused is None:
                    logger.debug("Token is not active: Keycloak cannot read it (400)")
                else:
                    token_refused(response)
                return None
            # Any other answer refuses the request itself (its client, realm or path), whatever
            # the token: every token would be refused alike.
            self._client_refused(_INTROSPECTION, response)

        return await self._guarded(_INTROSPECTION, exchange, None)

    async def introspect_token(self, access_token: str) -> JSONObject | None:
        """The introspection answer of an active token, else none."""
        unsendable = _unsendable_token(access_token)
        if unsendable is not None:
            logger.debug("Token is not active: %s, so it was not sent", unsendable)
            return None
        answer = await self._introspect(access_token)
        if answer is None:
            return None
        if answer["active"] is not True:
            # An expired or revoked token is an ordinary answer, not a fault.
            logger.debug("Token is not active")
            return None
        return answer

    async def revoke_token(self, token: str) -> bool:
        """Revoke ``token`` at the realm's revocation endpoint (RFC 7009); true when Keycloak
        accepted it, false when it refused or named the token invalid."""
        unsendable = _unsendable_token(token)
        if unsendable is not None:
            logger.debug("Token not revoked: %s, so it was not sent", unsendable)
            return False
        form, basic_auth = self._client_form({"token": token, "token_type_hint": "access_token"})

        async def exchange() -> bool:
            response = await self._send(
                "POST", self.config.revocation_url, basic_auth=basic_auth, data=form
            )
            if response.status_code == 401:
                self._client_refused(_REVOCATION, response)
            self._failures.answered(_REVOCATION)
            if response.status_code != 200:
                # 400 answers a token issued to another client: an ordinary refusal.
                logger.debug(
                    "Keycloak did not revoke the token: %d %s",
                    response.status_code,
                    _error_text(response),
                )
                return False
            # Keycloak answers 200 with an "error" member for a token it does not know.
            if _oauth_error(response) is not None:
                logger.debug("Keycloak did not revoke the token: %s", _error_text(response))
                return False
            return True

        return await self._guarded(_REVOCATION, exchange, False)

    async def get_userinfo(self, access_token: str) -> JSONObject | None:
        """The user information answer for ``access_token`` on status 200, else none."""
        unsendable = _unsendable_token(access_token)
        if unsendable is not None:
            logger.debug("Token validation failed: %s, so it was not sent", unsendable)
            return None
        url = self.config.userinfo_url

        async def exchange() -> JSONObject | None:
            headers = {"Authorization": f"Bearer {access_token}"}
            response = await self._send("GET", url, headers=headers)
            if response.status_code == 200:
                return _json_object(response)
            if response.status_code in (401, 403) or response.status_code in REQUEST_TOO_LARGE:
                logger.debug("Token validation failed: %d", response.status_code)
            else:
                _log_api_error(response, "Keycloak userinfo error: %d - %s")
            return None

        return await self._guarded(_USERINFO, exchange, None)

    def _token_lock(self) -> asyncio.Lock:
        loop = running_loop()
        assert loop is not None, "called from a coroutine"
        lock = self._token_locks.get(loop)
        if lock is None:
            lock = self._token_locks[loop] = asyncio.Lock()
        return lock

    def _forget_admin_token(self, token: str) -> None:
        kept = self._admin_token
        if kept is not None and kept.access_token == token:
            self._admin_token = None

    async def _get_admin_token(self) -> str | None:
        """An access token of the master realm's administrator, or none: the kept one while
        it is fresh, else a renewed one, else one of a new login."""
        config = self.config
        if not config.admin_username or not config.admin_password:
            logger.warning("Admin credentials not configured")
            return None
        kept = self._admin_token
        if kept is not None and kept.fresh():
            return kept.access_token
        async with self._token_lock():
            kept = self._admin_token
            if kept is not None and kept.fresh():
                return kept.access_token
            fetched = None
            if kept is not None and kept.renewable():
                assert kept.refresh_token is not None
                fetched = await self._admin_grant(
                    {
                        "grant_type": "refresh_token",
                        "client_id": "admin-cli",
                        "refresh_token": kept.refresh_token,
                    },
                    renewal=True,
                )
            if fetched is None:
                fetched = await self._admin_grant(
                    {
                        "grant_type": "password",
                        "client_id": "admin-cli",
                        "username": config.admin_username,
                        "password": config.admin_password,
                    },
                    renewal=False,
                )
            self._admin_token = fetched
            return None if fetched is None else fetched.access_token

    async def _admin_grant(self, form: dict[str, str], *, renewal: bool) -> _AdminToken | None:
        url = self.config.server_url + _ADMIN_TOKEN_PATH

        async def exchange() -> _AdminToken | None:
            response = await self._send("POST", url, data=form)
            if response.status_code != 200:
                if not renewal:
                    self._admin_refused(_ADMIN_TOKEN, response, _CHECK_ADMIN_LOGIN)
                # The administrator's session ended: a new login follows.
                logger.debug("Renewing the admin token failed: %d", response.status_code)
                return None
            obtained = monotonic()
            answer = _json_object(response)
            token = answer.get("access_token")
            if not _is_token_text(token):
                raise _MalformedAnswer(response, "the access token is missing or not token text")
            self._failures.answered(_ADMIN_TOKEN)
            refresh = answer.get("refresh_token")
            refresh_life = _lifetime(answer.get("refresh_expires_in"))
            usable_refresh = _is_token_text(refresh) and refresh_life is not None
            return _AdminToken(
                access_token=token,
                renew_at=_renewal_time(obtained, _lifetime(answer.get("expires_in"))),
                refresh_token=refresh if usable_refresh else None,
                refresh_until=_renewal_time(obtained, refresh_life),
            )

        return await self._guarded(_ADMIN_TOKEN, exchange, None)

    async def health_check(self) -> bool:
        """Whether the realm accepts the credentials Kavex presents: the client's, by the
        introspection of a token that cannot be active (it must answer 200 with "active"
        false), and the administrator's where configured, by one read of the realm's users;
        side by side, within one probe's time-out."""
        probes = [self._probe(self._client_accepted)]
        if self.administers:
            probes.append(self._probe(self._administrator_accepted))
        try:
            async with asyncio.timeout(_HEALTH_CHECK_TIMEOUT):
                return all(await asyncio.gather(*probes))
        except TimeoutError:
            logger.debug("Keycloak health check: no answer within %d s", _HEALTH_CHECK_TIMEOUT)
            return False

    @staticmethod
    async def _probe(check: Callable[[], Awaitable[bool]]) -> bool:
        try:
            return await check()
        except ProviderUnavailableError as exc:
            logger.debug("Keycloak health check: %s", exc.message)
            return False

    async def _client_accepted(self) -> bool:
        answer = await self._introspect(_HEALTH_PROBE_TOKEN, request_timeout=_HEALTH_CHECK_TIMEOUT)
        return answer is not None and answer.get("active") is False

    async def _administrator_accepted(self) -> bool:
        params = {"first": "0", "max": "1"}
        return await self._admin(
            "GET", "/users", False, lambda response: response.status_code == 200, params=params
        )

    # -- Admin REST API: users and realm roles -----------------------------------------------

    async def get_user_by_id(self, user_id: str) -> JSONObject | None:
        """The user representation of ``user_id``, or none. A record of another id is no
        answer about the user asked for."""
        found = _object_or_not_found("User not found: %s", user_id)

        def answer(response: httpx.Response) -> JSONObject | None:
            return _the_one_asked(response, found(response), "id", user_id)

        return await self._admin(
            "GET", "/users/{}", None, answer, names=(user_id,), missing=_NO_SUCH_USER
        )

    async def get_user_by_email(self, email: str) -> JSONObject | None:
        """The user whose address is one with ``email`` (``email_key``), or none, as where
        several users hold it (a realm may allow duplicate addresses). The server's exact
        search folds more than that equality (the Kelvin sign into "k"), so its hits only
        narrow the candidates."""

        async def search(spelling: str) -> list[JSONObject]:
            return await selected_from(
                self.user_pages(email=spelling, exact="true"),
                _record_id,
                lambda user: user,
                listing="Keycloak's users under one address",
                provider=PROVIDER_NAME,
                most=self.config.max_listed_users,
                most_setting=MAX_LISTED_SETTING,
            )

        return await holder_of_address(
            email, search, lambda user: user.get("email"), lambda user: user.get("id")
        )

    async def list_users(self, offset: int = 0, limit: int = 100) -> list[JSONObject]:
        """One page of the realm's users, as the server orders them."""
        params = {"first": str(offset), "max": str(limit)}
        return await self._admin("GET", "/users", [], _objects_on_200, params=params)

    async def user_pages(self, **query: str) -> AsyncIterator[list[JSONObject]]:
        """The realm's users that ``query`` (the user search's own parameters) finds, page by
        page, until a page is short. A first page refused is an empty listing, as any refused
        read is; a later one would leave the listing in part, so it is an outage.

        The realm pages by position: a user removed between two pages, before the position
        reached, would move an unread one into the page already read. So each page after the
        first begins where the last user of the one before stood, and one that does not
        bring her again is an outage: the listing changed under it and would miss users."""
        first, last = 0, None
        while True:
            params = {**query, "first": str(first), "max": str(USER_PAGE)}
            answer = _objects_on_200 if first == 0 else _objects_or_outage
            page: list[JSONObject] = await self._admin("GET", "/users", [], answer, params=params)
            if first and not any(_record_id(user) == last for user in page):
                raise ProviderUnavailableError(
                    "Keycloak's users changed while Kavex read them page by page (a user listed "
                    "before the page asked for was removed), so the listing would miss some: it "
                    "is refused rather than answered in part. Ask again.",
                    provider=PROVIDER_NAME,
                )
            yield page
            if len(page) < USER_PAGE:
                return
            last = _record_id(page[-1])
            first += len(page) - 1

    async def get_user_roles(self, user_id: str) -> list[JSONObject]:
        """The realm roles mapped directly to ``user_id``."""
        return await self._admin(
            "GET", _ROLE_MAPPINGS, [], _roles_on_200, names=(user_id,), missing=_NO_SUCH_USER
        )

    async def get_realm_role(self, role_name: str) -> JSONObject | None:
        """The realm role named ``role_name``, or none."""
        found = _object_or_not_found("Role not found: %s", role_name)

        def answer(response: httpx.Response) -> JSONObject | None:
            return _the_one_asked(response, found(response), "name", role_name)

        return await self._admin(
            "GET", "/roles/{}", None, answer, names=(role_name,), missing=_NO_SUCH_ROLE
        )

    async def _write_role_mappings(
        self, method: str, user_id: str, roles: list[JSONObject], failure: str
    ) -> bool:
        return await self._admin(
            method,
            _ROLE_MAPPINGS,
            False,
            lambda response: _written(response, failure),
            names=(user_id,),
            body=roles,
            missing=_NO_SUCH_USER | _NO_SUCH_MAPPED_ROLE,
        )

    async def assign_realm_role(self, user_id: str, role_representations: list[JSONObject]) -> bool:
        """Map the given realm roles to ``user_id``; false when the realm holds no such user or
        no such role (each named by its id and name)."""
        return await self._write_role_mappings(
            "POST", user_id, role_representations, "Keycloak role assignment failed: %d - %s"
        )

    async def remove_realm_role(self, user_id: str, role_representations: list[JSONObject]) -> bool:
        """Remove the given realm role mappings of ``user_id``; the body names them."""
        return await self._write_role_mappings(
            "DELETE", user_id, role_representations, "Keycloak role removal failed: %d - %s"
        )

    async def end_session(self, session_id: str, *, offline: bool = False) -> bool:
        """End the realm's user session ``session_id`` (with ``offline``, the offline session
        of that login) with every token issued in it; true when it ended or was not there."""

        def answer(response: httpx.Response) -> bool:
            if response.status_code == 404:
                logger.debug("Keycloak session already ended")
                return True
            return _written(response, "Keycloak session logout failed: %d - %s")

        return await self._admin(
            "DELETE",
            "/sessions/{}",
            False,
            answer,
            names=(session_id,),
            params={"isOffline": "true"} if offline else None,
            missing=_NO_SUCH_SESSION,
        )

    # -- Admin REST API: clients -------------------------------------------------------------

    def _admin_location(self, response: httpx.Response) -> str | None:
        """The creation's ``Location`` when it lies under the admin API URL, else none.

        The follow-up read carries the administrator token, so it must never go to another
        host, port, scheme or part of the server.
        """
        location = response.headers.get("Location", "")
        if not location:
            return None
        if self._is_under_admin_api(response, location):
            return str(response.url.join(location))
        logger.warning(
            "Not following a client Location outside the admin API: %s",
            _shown(location, _URL_SHOWN),
        )
        return None

    def _is_under_admin_api(self, response: httpx.Response, location: str) -> bool:
        try:
            target = response.url.join(location)
            base = httpx.URL(self.config.admin_api_url)
        except (httpx.InvalidURL, UnicodeError):
            return False
        return (target.scheme, target.host, target.port) == (
            base.scheme,
            base.host,
            base.port,
        ) and _path_is_under(target.raw_path.split(b"?", 1)[0], base.raw_path)

    async def create_client(
        self, client_data: KeycloakClientCreateRequest | Mapping[str, Any]
    ) -> JSONObject | None:
        """Create a client and return its representation, or none."""
        url = self.config.admin_api_url + "/clients"
        client_id = client_data.get("clientId", "")
        unstorable = unstorable_client(client_data)
        if unstorable is not None:
            logger.warning("Keycloak client not created, so not sent: %s", unstorable)
            return None

        async def exchange() -> JSONObject | None:
            response = await self._admin_send("POST", url, json_header=True, json=client_data)
            if response is None:
                return None
            if response.status_code in (200, 201):
                target = self._admin_location(response)
                if target is not None:
                    created = await self._admin_send(
                        "GET", target, json_header=True, missing=_NO_SUCH_CLIENT
                    )
                    if created is not None and created.status_code == 200:
                        return _json_object(created)
                return await self.get_client_by_client_id(client_id)
            if response.status_code == 409:
                logger.warning("Client already exists: %s", _shown(client_data.get("clientId")))
            else:
                _log_api_error(response)
            return None

        return await self._guarded(_ADMIN_API, exchange, None)

    async def get_client_by_client_id(self, client_id: str) -> JSONObject | None:
        """The first client whose "clientId" equals ``client_id`` exactly, or none."""

        def answer(response: httpx.Response) -> JSONObject | None:
            clients = _objects_on_200(response)
            return next((c for c in clients if c.get("clientId") == client_id), None)

        params = {"clientId": client_id}
        return await self._admin("GET", "/clients", None, answer, params=params)

    async def update_client(
        self, internal_id: str, client_data: KeycloakClientUpdateRequest | Mapping[str, Any]
    ) -> bool:
        """Update the client with Keycloak's internal id ``internal_id``."""
        unstorable = unstorable_client(client_data)
        if unstorable is not None:
            logger.warning("Keycloak client not updated, so not sent: %s", unstorable)
            return False
        return await self._admin(
            "PUT",
            "/clients/{}",
            False,
            _written,
            names=(internal_id,),
            body=client_data,
            missing=_NO_SUCH_CLIENT,
        )

    async def list_clients(self, search: str | None = None) -> list[JSONObject]:
        """Up to 1000 of the realm's clients, filtered by ``search`` when one is given."""
        params: dict[str, Any] = {"max": str(_CLIENT_LIST_MAX)}
        if isinstance(search, str) and search:
            params["search"] = search
        return await self._admin("GET", "/clients", [], _objects_on_200, params=params)
