"""The HTTP client of one Stack Auth project: credential headers, one pooled connection per event
loop, retries of transient failures within one deadline per call (the configured time-out), and
the user, team and permission endpoints.

A service that cannot be reached (a transport failure or time-out that outlasts the retries,
an answer of 5xx or 429) or whose success answer is not the JSON the endpoint expects (a
maintenance page, truncated JSON, a listing without its list of "items") makes every endpoint
raise ``ProviderUnavailableError``: an outage is no bad token, no missing user and no missing
right. So does a refusal of Kavex's own credentials (a wrong project id or key): a 401 or 403
of a request that carries no user token, or of one that does when the same credentials
without the token are refused too (one ``GET /api/v1`` tells, and its acceptance is kept for a
few seconds, so a run of bad tokens costs one request each), and a request Kavex cannot build
from its own settings (a key that cannot be sent as a header). Any other refusal of the
service (a user's token, 404 and the other statuses) is logged and answered with the
endpoint's failure value (none, false, an empty list or an empty page); so is a request a
caller's value keeps from being sent: a token that cannot travel in a header (refused at DEBUG,
as a bad token is), an identifier that names no record (empty, or one the interface reads as
another, such as "me"), a value that cannot be encoded.
"""

from __future__ import annotations

import asyncio
import json
import logging
from collections.abc import AsyncIterator, Awaitable, Callable, Mapping
from time import monotonic
from typing import Any

try:
    import httpx
except ImportError as exc:  # pragma: no cover - depends on the installed extras
    raise ImportError(
        "The Stack Auth client needs httpx; install it with: pip install 'kavex[stackauth]'"
    ) from exc

from kavex.core.answer_text import answer_text, body_text
from kavex.core.caller_text import shown_text
from kavex.core.credential_size import REQUEST_TOO_LARGE, credential_too_long
from kavex.core.exceptions import ConfigurationError, ProviderUnavailableError
from kavex.core.failure_log import FailureLog
from kavex.core.listing import selected_from
from kavex.core.loop_pool import LoopPool
from kavex.core.token_text import is_token_text
from kavex.core.unavailability import (
    AnswerObject,
    answered_malformed,
    answered_unavailable,
    answers_unavailable,
    got_no_answer,
    refused_credentials,
)
from kavex.providers.stackauth.config import StackAuthAccessType, StackAuthConfig
from kavex.providers.stackauth.paths import UnsendableRequest, build_path, check_identifier
from kavex.providers.stackauth.types import StackAuthUserCreateRequest, StackAuthUserUpdateRequest

__all__ = [
    "DEFAULT_MAX_RETRIES",
    "DEFAULT_RETRY_BACKOFF_FACTOR",
    "RETRYABLE_STATUS_CODES",
    "USER_PAGE",
    "StackAuthClient",
]

logger = logging.getLogger(__name__)

DEFAULT_MAX_RETRIES = 3
DEFAULT_RETRY_BACKOFF_FACTOR = 0.5
RETRYABLE_STATUS_CODES = frozenset({502, 503, 504})

_LOG_API_ERROR = "Stack Auth API error: %d - %s"
_LOG_REQUEST_FAILED = "Stack Auth request failed: %s"
_LOG_NOT_SENT = "Stack Auth request %s %s not sent: %s"
_LOG_RETRY_STATUS = "Retrying request due to %d status (attempt %d/%d)"
_LOG_RETRY_ERROR = "Retrying request due to error: %s (attempt %d/%d)"
_LOG_REFUSED = "Stack Auth refused Kavex's %s credentials for project %r (%d %s): %s"
_LOG_TOKEN_TOO_LONG = (
    "Stack Auth request %s %s not sent: the token is longer than any Stack Auth issues"
)
_LOG_PERMISSIONS_REFUSED = "Failed to get team permissions: %d"
_LOG_TOO_LARGE = "Token refused: Stack Auth refused %s %s as too large (%d)"
# The statuses by which the service refuses the credentials a request carries.
_REFUSAL_STATUSES = frozenset({401, 403})
_CHECK = {
    StackAuthAccessType.CLIENT: "check project_id and publishable_client_key",
    StackAuthAccessType.SERVER: "check project_id and secret_server_key",
    StackAuthAccessType.ADMIN: "check project_id, super_secret_admin_key and secret_server_key",
}

# Users asked for at a time when a listing is read page by page.
USER_PAGE = 100

_HEALTH_CHECK_TIMEOUT = 5.0
# How long an acceptance of Kavex's keys by ``GET /api/v1`` stands for the refusals of user
# tokens that follow: a run of bad tokens costs one request each, and keys withdrawn meanwhile
# show as an outage within this interval (at once where an endpoint or a health check sees it).
KEYS_ACCEPTED_FOR = 5.0
_HEALTH_PATH = "/api/v1"
_CODE_SHOWN = 80
_PAGE_TYPES = frozenset({"text/html", "application/xhtml+xml"})
_POOL_LIMITS = httpx.Limits(
    max_keepalive_connections=20, max_connections=100, keepalive_expiry=30.0
)

# A request that may create something (a user, a permission grant) is sent again only when the
# service cannot have seen it: after a time-out, a dropped connection or a 5xx it may have done
# the work already.
_NON_IDEMPOTENT_METHODS = frozenset({"POST"})
_NOTHING_SENT_ERRORS = (httpx.ConnectError, httpx.ConnectTimeout)
# The client refused its own request (a header it cannot send, a scheme it cannot speak): sending
# it again cannot help, and would only hold a caller through every back-off wait.
_LOCAL_ERRORS = (httpx.LocalProtocolError, httpx.UnsupportedProtocol)

JSONObject = dict[str, Any]

PROVIDER_NAME = "stackauth"
_SERVICE = "Stack Auth"


class _UnbuildableRequest(Exception):
    """A request Kavex's own settings keep from being built or sent: its base URL or a key."""


def _build(
    client: httpx.AsyncClient, method: str, url: str, headers: Mapping[str, str], **kwargs: Any
) -> httpx.Request:
    """The request; ``_UnbuildableRequest`` when its URL or its credential headers (Kavex's
    settings: a user token is checked before) cannot be sent, ``UnsendableRequest`` when a
    query or body value of the caller's cannot be encoded."""
    if not all(value.isascii() and value.isprintable() for value in headers.values()):
        raise _UnbuildableRequest("a configured key cannot be sent as an HTTP header")
    try:
        return client.build_request(method, url, headers=headers, **kwargs)
    except httpx.InvalidURL as exc:
        raise _UnbuildableRequest("the configured base_url is not a valid URL") from exc
    except (TypeError, ValueError) as exc:
        # Only the kind of error: its text may quote a piece of a token or a password.
        raise UnsendableRequest(
            f"a query or body value cannot be encoded ({type(exc).__name__})"
        ) from exc


class _Answer:
    """A response with the request line it answers: the method and the endpoint's path
    template, so that no identifier, token or body text reaches an outage's message."""

    def __init__(self, response: httpx.Response, method: str, path: str) -> None:
        self.response = response
        self.status_code = response.status_code
        self.request = f"{method} {path}"

    def malformed(self, reason: str) -> ProviderUnavailableError:
        return answered_malformed(_SERVICE, PROVIDER_NAME, self.request, self.status_code, reason)

    def json(self) -> Any:
        try:
            return self.response.json()
        except (ValueError, RecursionError):
            raise self.malformed("the body is not JSON") from None

    def object(self) -> JSONObject:
        body = self.json()
        if not isinstance(body, dict):
            raise self.malformed("the body is not a JSON object")
        return AnswerObject(body, self.malformed)

    def page(self) -> JSONObject:
        """A listing: an object whose "items" is a list of objects."""
        body = self.object()
        items = body.get("items")
        if not isinstance(items, list) or not all(isinstance(item, dict) for item in items):
            raise self.malformed('"items" is not a list of objects')
        body["items"] = [AnswerObject(item, self.malformed) for item in items]
        return body

    def log_api_error(self, message: str = _LOG_API_ERROR) -> None:
        # Its body without the request's keys, tokens and passwords, escaped and cut short.
        logger.error(message, self.status_code, answer_text(self.response))

    def text(self) -> str:
        """The body as text, in any charset it names (``body_text``)."""
        return body_text(self.response.content, self.response.charset_encoding)

    def error_code(self) -> str:
        """The service's error code of a refusal, when its body names one, as a log line shows
        it: without the request's secrets, escaped and cut short."""
        try:
            body = self.response.json()
        except (ValueError, RecursionError):
            return ""
        code = body.get("code") if isinstance(body, dict) else None
        return answer_text(self.response, code, _CODE_SHOWN) if isinstance(code, str) else ""


async def _send_before(
    client: httpx.AsyncClient, request: httpx.Request, deadline: float
) -> httpx.Response:
    """One try, cut off at the call's deadline as a time-out of the transport would be."""
    try:
        async with asyncio.timeout(deadline - monotonic()):
            return await client.send(request)
    except TimeoutError:
        raise httpx.TimeoutException("the call's time-out passed", request=request) from None


def _is_interface(answer: _Answer) -> bool:
    """Whether a 200 of the health path comes from the interface. The client reads nothing
    else there, so its body is not pinned down: JSON, or text, passes. A markup page (a proxy's
    maintenance page: declared HTML, or a body that opens with "<") does not, nor does a body
    declared JSON that is not, which the endpoints would answer as an outage too."""
    media = answer.response.headers.get("content-type", "").split(";")[0].strip().lower()
    try:
        if media == "application/json" or media.endswith("+json"):
            answer.json()
        elif media in _PAGE_TYPES or answer.text().lstrip().startswith("<"):
            raise answer.malformed("the body is a markup page")
    except ProviderUnavailableError as exc:
        logger.debug("Stack Auth health check: %s", exc.message)
        return False
    return True


def _names_a_record(path: str, identifier: str) -> bool:
    """Whether ``identifier``, sent in the query of a GET of ``path``, can only be the id of a
    record; logged as a request not sent when it is not."""
    try:
        check_identifier(identifier)
    except UnsendableRequest as exc:
        logger.debug(_LOG_NOT_SENT, "GET", path, exc)
        return False
    return True


def _held_permission(item: JSONObject) -> str:
    """What a team permission is read once by: one permission id is held in many teams."""
    return json.dumps([item.get("team_id"), item.get("user_id"), item.get("id")])


def _empty_page() -> JSONObject:
    return {"items": [], "pagination": {}}


class StackAuthClient:
    """Asynchronous client of the REST interface of one Stack Auth project."""

    def __init__(self, config: StackAuthConfig, max_retries: int = DEFAULT_MAX_RETRIES) -> None:
        if isinstance(max_retries, bool) or not isinstance(max_retries, int) or max_retries < 0:
            raise ConfigurationError(
                f"max_retries must be a whole number, 0 or more (got {max_retries!r}): the "
                "retries after a request's first try"
            )
        self.config = config
        self._base_url = config.base_url.rstrip("/")
        self._max_retries = max_retries
        self._pool: LoopPool[httpx.AsyncClient] = LoopPool(self._new_client, "Stack Auth")
        self._refusals = FailureLog(logger)
        # Until when (``monotonic``) the service was last seen accepting the keys of each
        # access type without a user token.
        self._keys_accepted_until: dict[StackAuthAccessType, float] = {}

    def _new_client(self) -> httpx.AsyncClient:
        return httpx.AsyncClient(timeout=self.config.timeout, limits=_POOL_LIMITS)

    async def _get_client(self) -> httpx.AsyncClient:
        """The pooled HTTP client of the running event loop, made (or remade) when needed."""
        return await self._pool.get()

    async def close(self) -> None:
        """Close the pooled HTTP client, if one is open; a later request makes a new one."""
        await self._pool.close()

    async def _request_with_retry(
        self, method: str, url: str, headers: Mapping[str, str], **kwargs: Any
    ) -> httpx.Response:
        """Send the request, retrying transient failures with growing waits, all within one
        deadline: the configured ``timeout`` bounds the call, its tries and waits together, so
        a retry is made only while its wait ends before the deadline.

        Returns the final response, whatever its status; raises ``httpx.RequestError`` when the
        last try fails in transport or the deadline passes during a try, and
        ``UnsendableRequest`` when the request cannot be built.
        """
        client = await self._get_client()
        request = _build(client, method, url, headers, **kwargs)
        replayable = method.upper() not in _NON_IDEMPOTENT_METHODS
        deadline = monotonic() + self.config.timeout
        attempt = 0
        while True:
            wait = DEFAULT_RETRY_BACKOFF_FACTOR * 2**attempt
            try:
                response = await _send_before(client, request, deadline)
            except httpx.RequestError as exc:
                retryable = not isinstance(exc, _LOCAL_ERRORS) and (
                    replayable or isinstance(exc, _NOTHING_SENT_ERRORS)
                )
                if not retryable or not self._may_retry(attempt, wait, deadline):
                    raise
                logger.warning(_LOG_RETRY_ERROR, exc, attempt + 1, self._max_retries)
            else:
                if (
                    not replayable
                    or response.status_code not in RETRYABLE_STATUS_CODES
                    or not self._may_retry(attempt, wait, deadline)
                ):
                    return response
                logger.warning(
                    _LOG_RETRY_STATUS, response.status_code, attempt + 1, self._max_retries
                )
            await asyncio.sleep(wait)
            attempt += 1

    def _may_retry(self, attempt: int, wait: float, deadline: float) -> bool:
        return attempt < self._max_retries and monotonic() + wait < deadline

    def _get_headers(
        self,
        access_token: str | None = None,
        access_type: StackAuthAccessType = StackAuthAccessType.CLIENT,
    ) -> dict[str, str]:
        """The credential headers of one request made with ``access_type``."""
        config = self.config
        headers = {
            "Content-Type": "application/json",
            "X-Stack-Access-Type": StackAuthAccessType(access_type).value,
            "X-Stack-Project-Id": config.project_id,
        }
        if access_type == StackAuthAccessType.CLIENT:
            headers["X-Stack-Publishable-Client-Key"] = config.publishable_client_key
            if access_token:
                headers["X-Stack-Access-Token"] = access_token
        elif access_type == StackAuthAccessType.SERVER:
            if config.secret_server_key:
                headers["X-Stack-Secret-Server-Key"] = config.secret_server_key
        elif config.super_secret_admin_key:
            headers["X-Stack-Super-Secret-Admin-Key"] = config.super_secret_admin_key
            if config.secret_server_key:
                headers["X-Stack-Secret-Server-Key"] = config.secret_server_key
        return headers

    async def _exchange(
        self,
        method: str,
        path: str,
        *segments: str,
        access_type: StackAuthAccessType,
        access_token: str | None = None,
        **kwargs: Any,
    ) -> _Answer | None:
        """One endpoint request; None, logged, when it could not be sent, or when the user's
        ``access_token`` is too large to send or was refused as too large (413, 414, 431).

        Raises ``ProviderUnavailableError`` when no answer came or the answer says the service
        cannot serve now.
        """
        request = f"{method} {path}"
        if access_token is not None and not (access_token and is_token_text(access_token)):
            # No token the service issues: refused as a bad token is, and never sent.
            logger.debug(_LOG_NOT_SENT, method, path, "the token cannot be sent as a header")
            return None
        if access_token is not None and credential_too_long(access_token):
            logger.debug(_LOG_TOKEN_TOO_LONG, method, path)
            return None
        try:
            url = self._base_url + build_path(path, *segments)
            headers = self._get_headers(access_token, access_type)
            response = await self._request_with_retry(method, url, headers, **kwargs)
        except UnsendableRequest as exc:
            logger.debug(_LOG_NOT_SENT, method, path, exc)
            return None
        except (_UnbuildableRequest, *_LOCAL_ERRORS) as exc:
            # Kavex cannot send its own request, whoever asks: an outage of its settings.
            raise self._unbuildable(request, exc) from exc
        except httpx.RequestError as exc:
            raise got_no_answer(_SERVICE, PROVIDER_NAME, request, type(exc).__name__) from exc
        if answers_unavailable(response.status_code):
            raise answered_unavailable(_SERVICE, PROVIDER_NAME, request, response.status_code)
        answer = _Answer(response, method, path)
        if access_token is not None and answer.status_code in REQUEST_TOO_LARGE:
            # The user's token was too large for the service: a refusal of the token.
            logger.debug(_LOG_TOO_LARGE, method, path, answer.status_code)
            return None
        if answer.status_code in _REFUSAL_STATUSES:
            # With client access the user's token may be what is refused: the credentials
            # alone tell.
            refused = (
                answer if access_token is None else await self._credentials_refused(access_type)
            )
            if refused is not None:
                self._keys_seen(access_type, False)
                raise self._refused(access_type, refused)
        return answer

    def _unbuildable(self, request: str, exc: Exception) -> ProviderUnavailableError:
        reason = str(exc) if isinstance(exc, _UnbuildableRequest) else type(exc).__name__
        self._refusals.failed("unbuildable", (reason,), _LOG_REQUEST_FAILED, reason)
        return got_no_answer(_SERVICE, PROVIDER_NAME, request, reason)

    def _keys_seen(self, access_type: StackAuthAccessType, accepted: bool) -> None:
        """Note what the service answered to Kavex's keys of ``access_type`` alone."""
        if accepted:
            self._keys_accepted_until[access_type] = monotonic() + KEYS_ACCEPTED_FOR
            self._refusals.answered(access_type.value)
        else:
            self._keys_accepted_until.pop(access_type, None)

    async def _credentials_refused(self, access_type: StackAuthAccessType) -> _Answer | None:
        """The service's refusal of Kavex's credentials of ``access_type`` presented without a
        user token (one ``GET /api/v1``, unless they were accepted within the last
        ``KEYS_ACCEPTED_FOR`` seconds), or none when it accepts them."""
        if monotonic() < self._keys_accepted_until.get(access_type, 0.0):
            return None
        request = f"GET {_HEALTH_PATH}"
        url = self._base_url + _HEALTH_PATH
        headers = self._get_headers(None, access_type)
        try:
            response = await self._request_with_retry("GET", url, headers)
        except (_UnbuildableRequest, *_LOCAL_ERRORS) as exc:
            raise self._unbuildable(request, exc) from exc
        except httpx.RequestError as exc:
            raise got_no_answer(_SERVICE, PROVIDER_NAME, request, type(exc).__name__) from exc
        if answers_unavailable(response.status_code):
            raise answered_unavailable(_SERVICE, PROVIDER_NAME, request, response.status_code)
        answer = _Answer(response, "GET", _HEALTH_PATH)
        refused = answer.status_code in _REFUSAL_STATUSES
        self._keys_seen(access_type, not refused)
        return answer if refused else None

    def _refused(
        self, access_type: StackAuthAccessType, answer: _Answer
    ) -> ProviderUnavailableError:
        """The outage of a refusal of Kavex's own credentials, logged once per cause."""
        code, check = answer.error_code(), _CHECK[access_type]
        project = self.config.project_id
        self._refusals.failed(
            access_type.value,
            (str(answer.status_code), code),
            _LOG_REFUSED,
            access_type.value,
            project,
            answer.status_code,
            code or "without an error code",
            check,
        )
        return refused_credentials(
            _SERVICE,
            PROVIDER_NAME,
            answer.request,
            answer.status_code,
            f"{check} ({access_type.value} access, project {project!r})",
        )

    async def _get_object(
        self, path: str, *segments: str, not_found: str | None = None, **kwargs: Any
    ) -> JSONObject | None:
        """GET one object by its id, the first segment: the decoded body on 200, else None
        (logged). A record of another id is no answer about the one asked for: malformed.

        With ``not_found``, a 404 is logged with that warning and the first segment.
        """
        answer = await self._exchange("GET", path, *segments, **kwargs)
        if answer is None:
            return None
        if answer.status_code == 200:
            record = answer.object()
            if record.get("id") != segments[0]:
                raise answer.malformed('the record\'s "id" is not the one asked for')
            return record
        if not_found is not None and answer.status_code == 404:
            logger.warning(not_found, shown_text(segments[0]))
        else:
            answer.log_api_error()
        return None

    async def _change(
        self,
        method: str,
        path: str,
        *segments: str,
        success: frozenset[int],
        failure_message: str = _LOG_API_ERROR,
        **kwargs: Any,
    ) -> bool:
        """A change whose answer body is not read: true on a success status, else false."""
        answer = await self._exchange(
            method, path, *segments, access_type=StackAuthAccessType.SERVER, **kwargs
        )
        if answer is None:
            return False
        if answer.status_code in success:
            return True
        answer.log_api_error(failure_message)
        return False

    async def _write_user(
        self,
        method: str,
        path: str,
        *segments: str,
        success: frozenset[int],
        body: Mapping[str, Any],
    ) -> JSONObject | None:
        answer = await self._exchange(
            method, path, *segments, access_type=StackAuthAccessType.SERVER, json=body
        )
        if answer is None:
            return None
        if answer.status_code in success:
            return answer.object()
        answer.log_api_error()
        return None

    # -- users ----------------------------------------------------------------------------------

    async def get_current_user(self, access_token: str) -> JSONObject | None:
        """The user behind ``access_token``, or None when the token is refused."""
        answer = await self._exchange(
            "GET",
            "/api/v1/users/me",
            access_type=StackAuthAccessType.CLIENT,
            access_token=access_token,
        )
        if answer is None:
            return None
        if answer.status_code == 200:
            return answer.object()
        if answer.status_code in (401, 403):
            # A bad or expired token is an ordinary refusal.
            logger.debug("Token validation failed: %d", answer.status_code)
        else:
            answer.log_api_error()
        return None

    async def get_user_team_permissions(self, access_token: str) -> list[JSONObject]:
        """The team permissions of the user behind ``access_token``, in every team and on
        every page where the service pages them (``_whole``); empty when refused."""
        return await self._whole(
            "Stack Auth's team permissions of a signed-in user",
            "/api/v1/team-permissions",
            params={"user_id": "me"},
            id_of=_held_permission,
            refusal=_LOG_PERMISSIONS_REFUSED,
            access_type=StackAuthAccessType.CLIENT,
            access_token=access_token,
        )

    async def get_user_by_id(self, user_id: str) -> JSONObject | None:
        """One user of the project, or None."""
        return await self._get_object(
            "/api/v1/users/{}",
            user_id,
            access_type=StackAuthAccessType.SERVER,
            not_found="User not found: %s",
        )

    async def list_users(
        self,
        team_id: str | None = None,
        limit: int = 100,
        cursor: str | None = None,
        email: str | None = None,
    ) -> JSONObject:
        """One page of the project's users ("items" and "pagination"); empty when refused."""
        page = await self._users_page(team_id, limit, cursor, email)
        return _empty_page() if page is None else page

    async def _users_page(
        self, team_id: str | None, limit: int, cursor: str | None, email: str | None
    ) -> JSONObject | None:
        """A page of the project's users, or none (logged) when it was refused."""
        params: dict[str, Any] = {"limit": limit}
        for name, value in (("team_id", team_id), ("cursor", cursor), ("email", email)):
            if value:
                params[name] = value
        return await self._listing_page(
            "/api/v1/users", params=params, access_type=StackAuthAccessType.SERVER
        )

    async def _listing_page(
        self,
        path: str,
        *segments: str,
        params: dict[str, Any],
        refusal: str | None = None,
        **kwargs: Any,
    ) -> JSONObject | None:
        """A page of a listing: its "items", and a "pagination" whose "next_cursor" names the
        next page where there is one; none (logged, as a warning of ``refusal`` where given)
        when it was refused."""
        answer = await self._exchange("GET", path, *segments, params=params, **kwargs)
        if answer is None:
            return None
        if answer.status_code != 200:
            if refusal is None:
                answer.log_api_error()
            else:
                logger.warning(refusal, answer.status_code)
            return None
        page = answer.page()
        following = page.get("pagination", {})
        if not isinstance(following, dict) or not isinstance(
            following.get("next_cursor"), str | None
        ):
            raise answer.malformed('"pagination" names no "next_cursor" of text')
        return page

    async def _pages(
        self, path: str, page: Callable[[str | None], Awaitable[JSONObject | None]]
    ) -> AsyncIterator[list[JSONObject]]:
        """The items of the listing at ``path``, page by page (``page`` reads the one of a
        cursor): each page's "pagination" names the cursor of the next, until a page names
        none, however few items a page brings. A first page refused is an empty listing, as
        any refused read is; a later one would leave the listing in part, and so would a
        cursor already followed (the service's paging goes round): each is an outage."""
        cursor: str | None = None
        followed: set[str] = set()
        while True:
            answer = await page(cursor)
            if answer is None:
                if cursor is None:
                    return
                raise ProviderUnavailableError(
                    f"Stack Auth refused a page of GET {path} midway (the log says how): "
                    "the listing is refused rather than answered in part",
                    provider=PROVIDER_NAME,
                )
            items: list[JSONObject] = answer["items"]
            yield items
            cursor = answer.get("pagination", {}).get("next_cursor")
            if not cursor:
                return
            if cursor in followed:
                raise ProviderUnavailableError(
                    f"Stack Auth named a page of GET {path} it had answered before as the next "
                    "one, so its paging goes round: the listing is refused rather than "
                    "answered in part",
                    provider=PROVIDER_NAME,
                )
            followed.add(cursor)

    def user_pages(
        self, team_id: str | None = None, email: str | None = None
    ) -> AsyncIterator[list[JSONObject]]:
        """The users of ``team_id`` (the project's without one) whose address the service
        finds under ``email`` (every user without one), page by page (``_pages``)."""
        return self._pages(
            "/api/v1/users", lambda cursor: self._users_page(team_id, USER_PAGE, cursor, email)
        )

    async def _whole(
        self,
        listing: str,
        path: str,
        *segments: str,
        params: dict[str, Any] | None = None,
        id_of: Callable[[JSONObject], object] = lambda item: item.get("id"),
        **kwargs: Any,
    ) -> list[JSONObject]:
        """Every item of the listing at ``path``, on every page where the service pages it (by
        its cursor, as the users listing), each read once by ``id_of``; empty when its first
        page is refused."""
        asked = params or {}

        def page(cursor: str | None) -> Awaitable[JSONObject | None]:
            return self._listing_page(
                path, *segments, params={**asked, "cursor": cursor} if cursor else asked, **kwargs
            )

        return await selected_from(
            self._pages(path, page),
            id_of,
            lambda item: item,
            listing=listing,
            provider=PROVIDER_NAME,
        )

    async def _teams(self, params: dict[str, Any], **kwargs: Any) -> list[JSONObject]:
        """Every team of a teams listing (``_whole``); empty when refused."""
        return await self._whole("Stack Auth's teams", "/api/v1/teams", params=params, **kwargs)

    async def create_user(
        self, user_data: StackAuthUserCreateRequest | Mapping[str, Any]
    ) -> JSONObject | None:
        """Create a user from ``user_data``, sent unchanged; the new user, or None."""
        return await self._write_user(
            "POST", "/api/v1/users", success=frozenset({200, 201}), body=user_data
        )

    async def update_user(
        self, user_id: str, user_data: StackAuthUserUpdateRequest | Mapping[str, Any]
    ) -> JSONObject | None:
        """Change the fields of ``user_data`` (sent unchanged); the updated user, or None."""
        return await self._write_user(
            "PATCH", "/api/v1/users/{}", user_id, success=frozenset({200}), body=user_data
        )

    async def delete_user(self, user_id: str) -> bool:
        """Delete one user; true when the service confirmed it."""
        return await self._change(
            "DELETE", "/api/v1/users/{}", user_id, success=frozenset({200, 204})
        )

    # -- teams and permissions ------------------------------------------------------------------

    async def list_teams(self) -> list[JSONObject]:
        """The project's teams (admin access); empty when refused."""
        return await self._teams({}, access_type=StackAuthAccessType.ADMIN)

    async def get_current_user_teams(self, access_token: str) -> list[JSONObject]:
        """The teams the user behind ``access_token`` is a member of (client access); empty
        when refused."""
        return await self._teams(
            {"user_id": "me"}, access_type=StackAuthAccessType.CLIENT, access_token=access_token
        )

    async def get_user_teams(self, user_id: str) -> list[JSONObject]:
        """The teams one user is a member of (server access); empty when refused.

        The user id is required: without it the service would list every team of the project.
        """
        path = "/api/v1/teams"
        if not user_id:
            logger.debug(_LOG_NOT_SENT, "GET", path, "a user id is required")
            return []
        if not _names_a_record(path, user_id):
            return []
        return await self._teams({"user_id": user_id}, access_type=StackAuthAccessType.SERVER)

    async def get_team(self, team_id: str) -> JSONObject | None:
        """One team, or None."""
        return await self._get_object(
            "/api/v1/teams/{}",
            team_id,
            access_type=StackAuthAccessType.SERVER,
            not_found="Team not found: %s",
        )

    async def get_team_members(self, team_id: str) -> list[JSONObject]:
        """The users of one team, on every page where the service pages them (``_whole``);
        empty when refused."""
        return await self._whole(
            f"Stack Auth's members of team {shown_text(team_id)!r}",
            "/api/v1/teams/{}/users",
            team_id,
            access_type=StackAuthAccessType.SERVER,
        )

    async def get_team_member_permissions(self, team_id: str, user_id: str) -> list[JSONObject]:
        """The permissions one member holds in one team (server access); empty when refused.

        Both identifiers are required: without them the service would list the permissions of
        far more than one member.
        """
        path = "/api/v1/team-permissions"
        if not (team_id and user_id):
            logger.debug(_LOG_NOT_SENT, "GET", path, "a team id and a user id are required")
            return []
        if not (_names_a_record(path, team_id) and _names_a_record(path, user_id)):
            return []
        return await self._whole(
            f"Stack Auth's permissions of member {shown_text(user_id)!r} of team "
            f"{shown_text(team_id)!r}",
            path,
            params={"team_id": team_id, "user_id": user_id},
            id_of=_held_permission,
            access_type=StackAuthAccessType.SERVER,
        )

    async def add_team_member(self, team_id: str, user_id: str) -> bool:
        """Make one user a member of one team (server access); true when the service
        accepted it."""
        return await self._change(
            "POST",
            "/api/v1/team-memberships/{}/{}",
            team_id,
            user_id,
            success=frozenset({200, 201}),
            failure_message="Stack Auth add team member failed: %d - %s",
            json={},
        )

    async def add_team_member_permission(
        self, team_id: str, user_id: str, permission_id: str
    ) -> bool:
        """Grant ``permission_id`` to one member of one team; true when the service accepted."""
        return await self._change(
            "POST",
            "/api/v1/team-member-permissions",
            success=frozenset({200, 201}),
            failure_message="Stack Auth add permission failed: %d - %s",
            json={"team_id": team_id, "user_id": user_id, "permission_id": permission_id},
        )

    async def remove_team_member_permission(
        self, team_id: str, user_id: str, permission_id: str
    ) -> bool:
        """Withdraw ``permission_id`` from one member of one team; true when it was removed."""
        return await self._change(
            "DELETE",
            "/api/v1/team-member-permissions",
            success=frozenset({200, 204}),
            failure_message="Stack Auth remove permission failed: %d - %s",
            params={"team_id": team_id, "user_id": user_id, "permission_id": permission_id},
        )

    async def health_check(self) -> bool:
        """Whether the service answers as the interface and accepts the credentials Kavex
        presents: one GET of "/api/v1" for each access type whose key is configured, side by
        side, each without retry within 5 s. What the endpoints would answer as an outage (no
        answer, 5xx, 429, a refusal of the credentials) is unhealthy, and so is a 200 that is
        no answer of the interface (``_is_interface``)."""
        config = self.config
        access_types = [StackAuthAccessType.CLIENT]
        if config.secret_server_key:
            access_types.append(StackAuthAccessType.SERVER)
        if config.super_secret_admin_key:
            access_types.append(StackAuthAccessType.ADMIN)
        # One pooled client for the probes of one check, as for one request.
        client = await self._get_client()
        answers = await asyncio.gather(*(self._healthy(client, access) for access in access_types))
        return all(answers)

    async def _healthy(self, client: httpx.AsyncClient, access_type: StackAuthAccessType) -> bool:
        try:
            request = _build(
                client,
                "GET",
                f"{self._base_url}{_HEALTH_PATH}",
                self._get_headers(None, access_type),
                timeout=_HEALTH_CHECK_TIMEOUT,
            )
            response = await client.send(request)
        except (httpx.RequestError, UnsendableRequest, _UnbuildableRequest):
            return False
        if answers_unavailable(response.status_code):
            return False
        answer = _Answer(response, "GET", _HEALTH_PATH)
        if answer.status_code in _REFUSAL_STATUSES:
            self._keys_seen(access_type, False)
            logger.debug("Stack Auth health check: %s", self._refused(access_type, answer).message)
            return False
        healthy = answer.status_code != 200 or _is_interface(answer)
        if healthy:
            self._keys_seen(access_type, True)
        return healthy
