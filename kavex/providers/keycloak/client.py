"""The HTTP client of one Keycloak realm: OIDC endpoints, administrator token and Admin REST API.

Every operation opens an HTTP client of its own and closes it before it returns; nothing is
kept between operations, not even the administrator token. A failed request (a transport
failure, an unexpected status or an answer that is not the JSON expected) is logged and
answered with the operation's empty value: none, false or a new empty list.
"""

from __future__ import annotations

import base64
import logging
from collections.abc import Awaitable, Callable, Mapping
from typing import Any, TypeVar
from urllib.parse import quote, unquote

try:
    import httpx
except ImportError as exc:  # pragma: no cover - depends on the installed extras
    raise ImportError(
        "The Keycloak client needs httpx; install it with: pip install 'kavex[keycloak]'"
    ) from exc

from kavex.providers.keycloak.config import KeycloakConfig
from kavex.providers.keycloak.types import KeycloakClientCreateRequest, KeycloakClientUpdateRequest

__all__ = ["KeycloakClient"]

logger = logging.getLogger(__name__)

_LOG_REQUEST_FAILED = "Keycloak request failed: %s"
_LOG_API_ERROR = "Keycloak API error: %d - %s"
_LOG_MALFORMED = "Keycloak answer from %s is not the expected JSON: %s"
_LOG_UNSENDABLE = "Keycloak request to %s not sent: its URL or a value in it cannot be encoded"
_CONTENT_TYPE_JSON = "application/json"

_HEALTH_CHECK_TIMEOUT = 5
_CLIENT_LIST_MAX = 1000
_ADMIN_TOKEN_PATH = "/realms/master/protocol/openid-connect/token"

JSONObject = dict[str, Any]
T = TypeVar("T")


class _MalformedAnswer(Exception):
    """A success answer whose body is not the JSON the operation expects."""

    def __init__(self, response: httpx.Response, reason: str) -> None:
        super().__init__(reason)
        self.url = str(response.request.url.copy_with(query=None))
        self.reason = reason


class _Unsendable(Exception):
    """A request that cannot be built: an invalid URL, or text that is not valid Unicode."""

    def __init__(self, url: str) -> None:
        super().__init__(url)
        self.url = url


def _is_token_text(value: object) -> bool:
    """Whether ``value`` can travel as a token: visible ASCII only, so no header injection."""
    return isinstance(value, str) and all(0x20 < ord(char) < 0x7F for char in value)


def _segment(value: str) -> str:
    """``value`` as exactly one URL path segment, never a query, fragment or dot segment."""
    encoded = quote(value, safe="", errors="surrogatepass")
    if encoded in (".", ".."):
        # URL normalisation would remove these, climbing to the parent resource.
        return encoded.replace(".", "%2E")
    return encoded


def _decode(response: httpx.Response) -> Any:
    try:
        return response.json()
    except (ValueError, RecursionError) as exc:
        raise _MalformedAnswer(response, f"undecodable body ({type(exc).__name__})") from None


def _json_object(response: httpx.Response) -> JSONObject:
    value = _decode(response)
    if not isinstance(value, dict):
        raise _MalformedAnswer(response, f"expected an object, got {type(value).__name__}")
    return value


def _as_objects(response: httpx.Response, value: Any) -> list[JSONObject]:
    if not isinstance(value, list) or not all(isinstance(item, dict) for item in value):
        raise _MalformedAnswer(response, "expected an array of objects")
    return value


def _json_objects(response: httpx.Response) -> list[JSONObject]:
    return _as_objects(response, _decode(response))


def _log_api_error(response: httpx.Response, message: str = _LOG_API_ERROR) -> None:
    logger.error(message, response.status_code, response.text)


def _object_on_200(response: httpx.Response) -> JSONObject | None:
    if response.status_code == 200:
        return _json_object(response)
    _log_api_error(response)
    return None


def _object_or_not_found(message: str, name: str) -> Callable[[httpx.Response], JSONObject | None]:
    """Read a 200 answer; a 404 is a warning ``message`` about ``name``, not an error."""

    def answer(response: httpx.Response) -> JSONObject | None:
        if response.status_code == 404:
            logger.warning(message, name)
            return None
        return _object_on_200(response)

    return answer


def _objects_on_200(response: httpx.Response) -> list[JSONObject]:
    if response.status_code == 200:
        return _json_objects(response)
    _log_api_error(response)
    return []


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


class KeycloakClient:
    """An asynchronous client of the realm that ``config`` names."""

    def __init__(self, config: KeycloakConfig) -> None:
        self.config = config

    # -- the frame every request goes through ------------------------------------------------

    def _http(self, timeout: float | None = None) -> httpx.AsyncClient:
        return httpx.AsyncClient(
            timeout=self.config.timeout if timeout is None else timeout,
            verify=self.config.verify_ssl,
        )

    @staticmethod
    async def _send(
        http: httpx.AsyncClient,
        method: str,
        url: str,
        *,
        headers: Mapping[str, str] | None = None,
        basic_auth: tuple[str, str] | None = None,
        **content: Any,
    ) -> httpx.Response:
        all_headers = dict(headers or {})
        try:
            if basic_auth is not None:
                pair = f"{basic_auth[0]}:{basic_auth[1]}".encode()
                all_headers["Authorization"] = "Basic " + base64.b64encode(pair).decode("ascii")
            request = http.build_request(method, url, headers=all_headers, **content)
        except (UnicodeEncodeError, httpx.InvalidURL):
            raise _Unsendable(url) from None
        return await http.send(request)

    async def _guarded(
        self,
        exchange: Callable[[httpx.AsyncClient], Awaitable[T]],
        empty: T,
    ) -> T:
        """Run ``exchange`` on a fresh HTTP client; a failed request gives ``empty``."""
        try:
            async with self._http() as http:
                return await exchange(http)
        except httpx.RequestError as exc:
            logger.error(_LOG_REQUEST_FAILED, exc)
        except _MalformedAnswer as exc:
            logger.error(_LOG_MALFORMED, exc.url, exc.reason)
        except _Unsendable as exc:
            logger.error(_LOG_UNSENDABLE, exc.url)
        return empty

    def _admin_headers(self, token: str, *, json_body: bool = False) -> dict[str, str]:
        headers = {"Authorization": f"Bearer {token}"}
        if json_body:
            headers["Content-Type"] = _CONTENT_TYPE_JSON
        return headers

    async def _admin(
        self,
        method: str,
        path: str,
        empty: T,
        answer: Callable[[httpx.Response], T],
        *,
        params: Mapping[str, Any] | None = None,
        body: Any = None,
    ) -> T:
        """One Admin REST call under a new administrator token; ``answer`` reads the reply."""
        token = await self._get_admin_token()
        if not token:
            return empty
        url = self.config.admin_api_url + path
        headers = self._admin_headers(token, json_body=body is not None)
        content: dict[str, Any] = {} if body is None else {"json": body}

        async def exchange(http: httpx.AsyncClient) -> T:
            response = await self._send(
                http, method, url, headers=headers, params=params, **content
            )
            return answer(response)

        return await self._guarded(exchange, empty)

    # -- OIDC endpoints and the administrator token ------------------------------------------

    def _introspection_request(
        self, access_token: str
    ) -> tuple[dict[str, str], tuple[str, str] | None]:
        """The form and Basic credentials of an introspection: a confidential client
        authenticates with its secret, any other names itself in the form."""
        config = self.config
        form = {"token": access_token, "token_type_hint": "access_token"}
        if config.client_secret:
            return form, (config.client_id, config.client_secret)
        form["client_id"] = config.client_id
        return form, None

    async def introspect_token(self, access_token: str) -> JSONObject | None:
        """The introspection answer of an active token, else none."""
        if not _is_token_text(access_token):
            logger.warning("Token is not active: it is not token text, so it was not sent")
            return None
        form, basic_auth = self._introspection_request(access_token)

        async def exchange(http: httpx.AsyncClient) -> JSONObject | None:
            response = await self._send(
                http, "POST", self.config.token_introspection_url, basic_auth=basic_auth, data=form
            )
            if response.status_code != 200:
                logger.error(
                    "Token introspection failed: %d - %s", response.status_code, response.text
                )
                return None
            answer = _json_object(response)
            if not answer.get("active"):
                logger.warning("Token is not active")
                return None
            return answer

        return await self._guarded(exchange, None)

    async def get_userinfo(self, access_token: str) -> JSONObject | None:
        """The user information answer for ``access_token`` on status 200, else none."""
        if not _is_token_text(access_token):
            logger.warning("Token validation failed: it is not token text, so it was not sent")
            return None
        url = self.config.userinfo_url

        async def exchange(http: httpx.AsyncClient) -> JSONObject | None:
            headers = {"Authorization": f"Bearer {access_token}"}
            response = await self._send(http, "GET", url, headers=headers)
            if response.status_code == 200:
                return _json_object(response)
            if response.status_code in (401, 403):
                logger.warning("Token validation failed: %d", response.status_code)
            else:
                _log_api_error(response, "Keycloak userinfo error: %d - %s")
            return None

        return await self._guarded(exchange, None)

    async def _get_admin_token(self) -> str | None:
        """A fresh access token of the master realm's administrator, or none."""
        config = self.config
        if not config.admin_username or not config.admin_password:
            logger.warning("Admin credentials not configured")
            return None
        url = config.server_url + _ADMIN_TOKEN_PATH
        form = {
            "grant_type": "password",
            "client_id": "admin-cli",
            "username": config.admin_username,
            "password": config.admin_password,
        }

        async def exchange(http: httpx.AsyncClient) -> str | None:
            response = await self._send(http, "POST", url, data=form)
            if response.status_code != 200:
                _log_api_error(response, "Failed to get admin token: %d - %s")
                return None
            token = _json_object(response).get("access_token")
            if token is not None and not _is_token_text(token):
                raise _MalformedAnswer(response, "the access token is not token text")
            return token

        return await self._guarded(exchange, None)

    async def health_check(self) -> bool:
        """Whether the realm's discovery document answers with status 200."""
        try:
            async with self._http(_HEALTH_CHECK_TIMEOUT) as http:
                response = await self._send(http, "GET", self.config.openid_configuration_url)
        except (httpx.RequestError, _Unsendable):
            return False
        return response.status_code == 200

    # -- Admin REST API: users and realm roles -----------------------------------------------

    async def get_user_by_id(self, user_id: str) -> JSONObject | None:
        """The user representation of ``user_id``, or none."""
        answer = _object_or_not_found("User not found: %s", user_id)
        return await self._admin("GET", f"/users/{_segment(user_id)}", None, answer)

    async def get_user_by_email(self, email: str) -> JSONObject | None:
        """The first user that the server matches exactly with ``email``, or none."""

        def answer(response: httpx.Response) -> JSONObject | None:
            if response.status_code != 200:
                _log_api_error(response)
                return None
            decoded = _decode(response)
            if decoded is None:
                return None
            users = _as_objects(response, decoded)
            return users[0] if users else None

        params = {"email": email, "exact": "true"}
        return await self._admin("GET", "/users", None, answer, params=params)

    async def list_users(self, offset: int = 0, limit: int = 100) -> list[JSONObject]:
        """One page of the realm's users, as the server orders them."""
        params = {"first": str(offset), "max": str(limit)}
        return await self._admin("GET", "/users", [], _objects_on_200, params=params)

    @staticmethod
    def _role_mappings_path(user_id: str) -> str:
        return f"/users/{_segment(user_id)}/role-mappings/realm"

    async def get_user_roles(self, user_id: str) -> list[JSONObject]:
        """The realm roles mapped directly to ``user_id``."""
        return await self._admin("GET", self._role_mappings_path(user_id), [], _objects_on_200)

    async def get_realm_role(self, role_name: str) -> JSONObject | None:
        """The realm role named ``role_name``, or none."""
        answer = _object_or_not_found("Role not found: %s", role_name)
        return await self._admin("GET", f"/roles/{_segment(role_name)}", None, answer)

    async def _write_role_mappings(
        self, method: str, user_id: str, roles: list[JSONObject], failure: str
    ) -> bool:
        path = self._role_mappings_path(user_id)
        return await self._admin(
            method, path, False, lambda response: _written(response, failure), body=roles
        )

    async def assign_realm_role(self, user_id: str, role_representations: list[JSONObject]) -> bool:
        """Map the given realm roles to ``user_id``."""
        return await self._write_role_mappings(
            "POST", user_id, role_representations, "Keycloak role assignment failed: %d - %s"
        )

    async def remove_realm_role(self, user_id: str, role_representations: list[JSONObject]) -> bool:
        """Remove the given realm role mappings of ``user_id``; the body names them."""
        return await self._write_role_mappings(
            "DELETE", user_id, role_representations, "Keycloak role removal failed: %d - %s"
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
        logger.warning("Not following a client Location outside the admin API: %s", location)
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
        token = await self._get_admin_token()
        if not token:
            return None
        url = self.config.admin_api_url + "/clients"
        headers = self._admin_headers(token, json_body=True)
        client_id = client_data.get("clientId", "")

        async def exchange(http: httpx.AsyncClient) -> JSONObject | None:
            response = await self._send(http, "POST", url, headers=headers, json=client_data)
            if response.status_code in (200, 201):
                target = self._admin_location(response)
                if target is not None:
                    created = await self._send(http, "GET", target, headers=headers)
                    if created.status_code == 200:
                        return _json_object(created)
                return await self.get_client_by_client_id(client_id)
            if response.status_code == 409:
                logger.warning("Client already exists: %s", client_data.get("clientId"))
            else:
                _log_api_error(response)
            return None

        return await self._guarded(exchange, None)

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
        path = f"/clients/{_segment(internal_id)}"
        return await self._admin("PUT", path, False, _written, body=client_data)

    async def list_clients(self, search: str | None = None) -> list[JSONObject]:
        """Up to 1000 of the realm's clients, filtered by ``search`` when one is given."""
        params: dict[str, Any] = {"max": str(_CLIENT_LIST_MAX)}
        if isinstance(search, str) and search:
            params["search"] = search
        return await self._admin("GET", "/clients", [], _objects_on_200, params=params)
