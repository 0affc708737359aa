"""A loopback stand-in for the Stack Auth REST interface the client speaks.

It keeps users, teams, memberships (a server may add one), team permissions and user access
tokens in memory, checks the ``X-Stack-*`` credential headers of each access type (at the API
root too, when a request presents them), records every request it receives and can be told to
misbehave per method and path: answer a status, wait before answering (a while, or until
released), or cut the connection in the middle of its answer. It is a plain ASGI app served
by uvicorn on 127.0.0.1 in a thread, so the real httpx transport, time-outs and retries are
exercised.
"""

from __future__ import annotations

import asyncio
import itertools
import json
import secrets
import threading
import time
from collections.abc import Awaitable, Callable
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import parse_qsl, unquote

from tests.support.asgi_server import read_body

Scope = dict[str, Any]
Receive = Callable[[], Awaitable[dict[str, Any]]]
Send = Callable[[dict[str, Any]], Awaitable[None]]

_LEVELS = {"client": 0, "server": 1, "admin": 2}
_SIGNED_UP_AT = 1_700_000_000_123


@dataclass
class Fault:
    """One way to misbehave; ``times`` requests get it (every one when None)."""

    status: int | None = None
    body: Any = None
    delay: float = 0.0
    # Hold the request, not yet handled, until ``hold`` is set: ``holding`` is set once a
    # request is held, ``handled`` once a held request is handled (not if its client left).
    hold: threading.Event | None = None
    holding: threading.Event = field(default_factory=threading.Event)
    handled: threading.Event = field(default_factory=threading.Event)
    drop: bool = False
    times: int | None = None
    # The answer's Content-Type in place of the one its body's kind gets.
    content_type: str | None = None


@dataclass
class Seen:
    """One request as the stand-in received it."""

    method: str
    raw_path: str
    segments: list[str]
    query: list[tuple[str, str]]
    headers: dict[str, str]
    body: bytes

    @property
    def json(self) -> Any:
        return json.loads(self.body)


class _Answer(Exception):
    """Stops request handling with one JSON answer."""

    def __init__(self, status: int, body: Any) -> None:
        super().__init__(status)
        self.status = status
        self.body = body


def _refuse(status: int, code: str, message: str) -> _Answer:
    return _Answer(status, {"code": code, "error": message})


@dataclass
class _Request:
    seen: Seen
    access: str | None = None
    user_id: str | None = None

    def param(self, name: str) -> str | None:
        return dict(self.seen.query).get(name)

    def body(self) -> dict[str, Any]:
        try:
            body = json.loads(self.seen.body or b"null")
        except ValueError as exc:
            raise _refuse(400, "SCHEMA_ERROR", "The body is not JSON.") from exc
        if not isinstance(body, dict):
            raise _refuse(400, "SCHEMA_ERROR", "The body must be a JSON object.")
        return body


@dataclass
class StackAuthStandIn:
    """The ASGI app and its in-memory project."""

    project_id: str = "proj-standin"
    publishable_client_key: str = field(default_factory=lambda: "pck_" + secrets.token_hex(8))
    secret_server_key: str = field(default_factory=lambda: "ssk_" + secrets.token_hex(8))
    super_secret_admin_key: str = field(default_factory=lambda: "sak_" + secrets.token_hex(8))

    def __post_init__(self) -> None:
        self.requests: list[Seen] = []
        self.faults: dict[tuple[str, str], list[Fault]] = {}
        self.pagers: dict[tuple[str, str], dict[str | None, tuple[list[Any], str | None]]] = {}
        self.users: dict[str, dict[str, Any]] = {}
        self.teams: dict[str, dict[str, Any]] = {}
        self.members: dict[str, list[str]] = {}
        self.grants: dict[tuple[str, str], list[str]] = {}
        self.tokens: dict[str, str] = {}
        self._ids = itertools.count(1)
        self._lock = threading.Lock()
        # Every key, token and password the project has known, for the tests that make sure
        # none of them reaches a log line.
        self.secret_values: set[str] = {
            self.publishable_client_key,
            self.secret_server_key,
            self.super_secret_admin_key,
        }

    # -- test set-up ----------------------------------------------------------------------------

    def reset(self) -> None:
        self.requests.clear()
        self.faults.clear()
        self.pagers.clear()
        for table in (self.users, self.teams, self.members, self.grants, self.tokens):
            table.clear()

    def fail(self, method: str, raw_path: str, *faults: Fault) -> None:
        """Misbehave on ``method raw_path`` (path as sent, without query), fault by fault."""
        self.faults.setdefault((method, raw_path), []).extend(faults)

    def page(
        self, method: str, raw_path: str, pages: dict[str | None, tuple[list[Any], str | None]]
    ) -> None:
        """Answer ``method raw_path`` from a script of pages: the page of a request's "cursor"
        (None without one) is its items and the cursor it names next; another cursor is
        refused as the service refuses one it never gave."""
        self.pagers[(method, raw_path)] = pages

    def seen(self, method: str | None = None, raw_path: str | None = None) -> list[Seen]:
        return [
            request
            for request in self.requests
            if (method is None or request.method == method)
            and (raw_path is None or request.raw_path == raw_path)
        ]

    def add_team(self, display_name: str, team_id: str | None = None, **extra: Any) -> dict:
        team_id = team_id or f"team-{next(self._ids)}"
        team = {
            "id": team_id,
            "display_name": display_name,
            "profile_image_url": None,
            "created_at_millis": _SIGNED_UP_AT,
            "creator_user_id": None,
            **extra,
        }
        self.teams[team_id] = team
        self.members.setdefault(team_id, [])
        return team

    def add_user(self, email: str | None, display_name: str | None = None, **extra: Any) -> dict:
        user_id = extra.pop("id", None) or f"user-{next(self._ids)}"
        user = {
            "id": user_id,
            "primary_email": email,
            "primary_email_verified": False,
            "display_name": display_name,
            "profile_image_url": None,
            "signed_up_at_millis": _SIGNED_UP_AT,
            "has_password": False,
            "oauth_providers": [],
            "selected_team_id": None,
            **extra,
        }
        self.users[user_id] = user
        return user

    def join(self, team_id: str, user_id: str, *permission_ids: str, select: bool = False) -> None:
        """Make the user a member of the team holding ``permission_ids``; optionally select it."""
        if user_id not in self.members[team_id]:
            self.members[team_id].append(user_id)
        self.grants.setdefault((team_id, user_id), []).extend(permission_ids)
        if select:
            self.users[user_id]["selected_team_id"] = team_id

    def issue_token(self, user_id: str) -> str:
        token = "uat_" + secrets.token_urlsafe(24)
        self.tokens[token] = user_id
        self.secret_values.add(token)
        return token

    # -- ASGI -----------------------------------------------------------------------------------

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            return
        body = await read_body(receive)
        raw_path = scope["raw_path"].decode("latin-1").split("?", 1)[0]
        seen = Seen(
            method=scope["method"],
            raw_path=raw_path,
            segments=[unquote(part) for part in raw_path.split("/")[1:]],
            query=parse_qsl(scope["query_string"].decode("latin-1"), keep_blank_values=True),
            headers={
                name.decode("latin-1"): value.decode("latin-1") for name, value in scope["headers"]
            },
            body=body,
        )
        self.requests.append(seen)
        fault = self._next_fault(seen)
        if fault is not None:
            if fault.delay and await self._client_left(receive, fault.delay):
                return
            if fault.hold is not None:
                fault.holding.set()
                while not fault.hold.is_set():
                    if await self._client_left(receive, 0.01):
                        return
            if fault.drop:
                await self._drop(send)
                return
        content_type = None
        if fault is not None and fault.status is not None:
            status, answer = (
                fault.status,
                fault.body if fault.body is not None else {"error": "fault"},
            )
            content_type = fault.content_type
        elif (seen.method, raw_path) in self.pagers:
            status, answer = self._scripted_page(self.pagers[(seen.method, raw_path)], seen)
        else:
            try:
                with self._lock:
                    status, answer = self._handle(_Request(seen))
            except _Answer as refusal:
                status, answer = refusal.status, refusal.body
            if fault is not None and fault.hold is not None:
                fault.handled.set()
        await self._answer(send, status, answer, content_type)

    @staticmethod
    def _scripted_page(
        pages: dict[str | None, tuple[list[Any], str | None]], seen: Seen
    ) -> tuple[int, Any]:
        cursor = dict(seen.query).get("cursor")
        if cursor not in pages:
            refused = _refuse(400, "SCHEMA_ERROR", "No such cursor.")
            return refused.status, refused.body
        items, following = pages[cursor]
        return 200, {"items": items, "pagination": {"next_cursor": following}}

    def _next_fault(self, seen: Seen) -> Fault | None:
        queue = self.faults.get((seen.method, seen.raw_path))
        if not queue:
            return None
        fault = queue[0]
        if fault.times is not None:
            fault.times -= 1
            if fault.times <= 0:
                queue.pop(0)
        return fault

    @staticmethod
    async def _client_left(receive: Receive, delay: float) -> bool:
        """Wait ``delay`` seconds; true when the client hung up meanwhile."""
        try:
            message = await asyncio.wait_for(receive(), delay)
        except TimeoutError:
            return False
        return message["type"] == "http.disconnect"

    @staticmethod
    async def _drop(send: Send) -> None:
        # The head and a piece of the body, then the app returns: the server cuts the connection.
        await send(
            {"type": "http.response.start", "status": 200, "headers": [(b"content-length", b"64")]}
        )
        await send({"type": "http.response.body", "body": b'{"id": "', "more_body": True})

    @staticmethod
    async def _answer(
        send: Send, status: int, answer: Any, content_type: str | None = None
    ) -> None:
        if answer is None:
            content, headers = b"", []
        elif isinstance(answer, bytes | str):
            content = answer.encode() if isinstance(answer, str) else answer
            headers = [(b"content-type", b"text/plain; charset=utf-8")]
        else:
            content = json.dumps(answer).encode()
            headers = [(b"content-type", b"application/json")]
        if content_type is not None:
            headers = [(b"content-type", content_type.encode())]
        headers.append((b"content-length", str(len(content)).encode()))
        await send({"type": "http.response.start", "status": status, "headers": headers})
        await send({"type": "http.response.body", "body": content})

    # -- the interface --------------------------------------------------------------------------

    def _handle(self, request: _Request) -> tuple[int, Any]:
        seen = request.seen
        parts = seen.segments
        if parts[:2] != ["api", "v1"]:
            raise _refuse(404, "NOT_FOUND", "No such endpoint.")
        route = parts[2:]
        if not route or route == [""]:
            # The root answers anyone, and checks the credentials a request presents.
            if "x-stack-access-type" in seen.headers:
                self._access(request)
            return 200, {"message": "Stack Auth API stand-in"}
        method = seen.method
        if route == ["users", "me"] and method == "GET":
            return 200, self._public_user(self._signed_in(request))
        if route == ["team-permissions"] and method == "GET":
            return self._team_permissions(request)
        if route == ["users"]:
            self._require(request, "server")
            if method == "GET":
                return self._list_users(request)
            if method == "POST":
                return self._create_user(request)
        if len(route) == 2 and route[0] == "users":
            self._require(request, "server")
            return self._one_user(request, route[1])
        if route == ["teams"] and method == "GET":
            return self._list_teams(request)
        if len(route) in (2, 3) and route[0] == "teams" and method == "GET":
            self._require(request, "server")
            return self._team(route[1], members=route[2:] == ["users"])
        if len(route) == 3 and route[0] == "team-memberships" and method == "POST":
            self._require(request, "server")
            return self._add_member(route[1], route[2])
        if route == ["team-member-permissions"]:
            self._require(request, "server")
            if method == "POST":
                return self._grant(request)
            if method == "DELETE":
                return self._withdraw(request)
        raise _refuse(404, "NOT_FOUND", "No such endpoint.")

    def _access(self, request: _Request) -> str:
        """The checked access type of the request: its keys must match the project's."""
        headers = request.seen.headers
        if headers.get("x-stack-project-id") != self.project_id:
            raise _refuse(401, "INVALID_PROJECT", "Unknown or missing X-Stack-Project-Id.")
        access = headers.get("x-stack-access-type", "")
        if access not in _LEVELS:
            raise _refuse(401, "INVALID_ACCESS_TYPE", "Unknown or missing X-Stack-Access-Type.")
        expected = {
            "client": ("x-stack-publishable-client-key", self.publishable_client_key),
            "server": ("x-stack-secret-server-key", self.secret_server_key),
            "admin": ("x-stack-super-secret-admin-key", self.super_secret_admin_key),
        }[access]
        if not secrets.compare_digest(headers.get(expected[0], "").encode(), expected[1].encode()):
            raise _refuse(401, "INVALID_KEY", f"The key for {access} access is missing or wrong.")
        return access

    def _require(self, request: _Request, level: str) -> None:
        if _LEVELS[self._access(request)] < _LEVELS[level]:
            raise _refuse(403, "INSUFFICIENT_ACCESS_TYPE", f"This endpoint needs {level} access.")

    def _signed_in(self, request: _Request) -> dict[str, Any]:
        if self._access(request) != "client":
            raise _refuse(403, "INSUFFICIENT_ACCESS_TYPE", "This endpoint needs client access.")
        user_id = self.tokens.get(request.seen.headers.get("x-stack-access-token", ""))
        if user_id is None or user_id not in self.users:
            raise _refuse(401, "UNPARSABLE_ACCESS_TOKEN", "The access token is missing or invalid.")
        return self.users[user_id]

    def _public_user(self, user: dict[str, Any]) -> dict[str, Any]:
        answer = {key: value for key, value in user.items() if key != "password"}
        team_id = user.get("selected_team_id")
        answer["selected_team"] = dict(self.teams[team_id]) if team_id in self.teams else None
        return answer

    def _named_user(self, request: _Request) -> str:
        """The user a listing is asked for: the token owner ("me") with client access, the
        user_id given with server access."""
        user_id = request.param("user_id")
        if request.seen.headers.get("x-stack-access-type") == "client":
            if user_id != "me":
                raise _refuse(400, "SCHEMA_ERROR", "user_id must be 'me' with client access.")
            return str(self._signed_in(request)["id"])
        self._require(request, "server")
        if not user_id or user_id == "me":
            raise _refuse(400, "SCHEMA_ERROR", "user_id must name a user with server access.")
        return user_id

    def _team_permissions(self, request: _Request) -> tuple[int, Any]:
        """With client access the token owner's permissions (user_id "me"); with server access
        those of the named user; either narrowed to one team when team_id is given."""
        user_id = self._named_user(request)
        team_filter = request.param("team_id")
        items = [
            {"id": permission_id, "team_id": team_id, "user_id": holder}
            for (team_id, holder), held in self.grants.items()
            if holder == user_id and (not team_filter or team_id == team_filter)
            for permission_id in held
        ]
        return 200, {"items": items}

    def _list_teams(self, request: _Request) -> tuple[int, Any]:
        """Without user_id every team (admin access); with user_id the teams that user is a
        member of: "me" with client access, a user id with server access."""
        if request.param("user_id") is None:
            self._require(request, "admin")
            return 200, {"items": list(self.teams.values())}
        user_id = self._named_user(request)
        teams = [team for team_id, team in self.teams.items() if user_id in self.members[team_id]]
        return 200, {"items": teams}

    def _list_users(self, request: _Request) -> tuple[int, Any]:
        try:
            limit = int(request.param("limit") or 100)
            start = int(request.param("cursor") or 0)
        except ValueError as exc:
            raise _refuse(400, "SCHEMA_ERROR", "limit and cursor must be integers.") from exc
        users = list(self.users.values())
        team_id = request.param("team_id")
        if team_id:
            users = [user for user in users if user["id"] in self.members.get(team_id, [])]
        email = request.param("email")
        if email:
            # A search, as a directory would do it: any address that contains the text.
            users = [
                user for user in users if email.lower() in (user["primary_email"] or "").lower()
            ]
        page = users[start : start + limit]
        following = start + limit if start + limit < len(users) else None
        return 200, {
            "items": [self._public_user(user) for user in page],
            "pagination": {"next_cursor": None if following is None else str(following)},
        }

    def _create_user(self, request: _Request) -> tuple[int, Any]:
        body = request.body()
        if isinstance(body.get("password"), str):
            self.secret_values.add(body["password"])
        email = body.get("primaryEmail")
        if email and any(user["primary_email"] == email for user in self.users.values()):
            raise _refuse(409, "USER_EMAIL_ALREADY_EXISTS", "A user with this e-mail exists.")
        user = self.add_user(
            email,
            body.get("displayName"),
            primary_email_verified=bool(body.get("primaryEmailVerified", False)),
            has_password="password" in body,
            signed_up_at_millis=int(time.time() * 1000),
        )
        return 201, self._public_user(user)

    def _one_user(self, request: _Request, user_id: str) -> tuple[int, Any]:
        user = self.users.get(user_id)
        if user is None:
            raise _refuse(404, "USER_NOT_FOUND", "No user with this id.")
        method = request.seen.method
        if method == "GET":
            return 200, self._public_user(user)
        if method == "PATCH":
            body = request.body()
            renames = {
                "primaryEmail": "primary_email",
                "displayName": "display_name",
                "primaryEmailVerified": "primary_email_verified",
            }
            for key, target in renames.items():
                if key in body:
                    user[target] = body[key]
            return 200, self._public_user(user)
        if method == "DELETE":
            del self.users[user_id]
            for members in self.members.values():
                if user_id in members:
                    members.remove(user_id)
            return 200, {"success": True}
        raise _refuse(405, "METHOD_NOT_ALLOWED", "Method not allowed.")

    def _team(self, team_id: str, members: bool) -> tuple[int, Any]:
        team = self.teams.get(team_id)
        if team is None:
            raise _refuse(404, "TEAM_NOT_FOUND", "No team with this id.")
        if members:
            return 200, {
                "items": [
                    self._public_user(self.users[user_id]) for user_id in self.members[team_id]
                ]
            }
        return 200, team

    def _add_member(self, team_id: str, user_id: str) -> tuple[int, Any]:
        if team_id not in self.teams:
            raise _refuse(404, "TEAM_NOT_FOUND", "No team with this id.")
        if user_id not in self.users:
            raise _refuse(404, "USER_NOT_FOUND", "No user with this id.")
        if user_id in self.members[team_id]:
            raise _refuse(409, "TEAM_MEMBERSHIP_ALREADY_EXISTS", "The user is in this team.")
        self.members[team_id].append(user_id)
        return 201, {"team_id": team_id, "user_id": user_id}

    def _membership(self, values: dict[str, Any]) -> tuple[str, str, str]:
        team_id, user_id, permission_id = (
            values.get("team_id"),
            values.get("user_id"),
            values.get("permission_id"),
        )
        if not all(isinstance(value, str) and value for value in (team_id, user_id, permission_id)):
            raise _refuse(400, "SCHEMA_ERROR", "team_id, user_id and permission_id are required.")
        assert isinstance(team_id, str) and isinstance(user_id, str)
        assert isinstance(permission_id, str)
        if team_id not in self.teams or user_id not in self.members[team_id]:
            raise _refuse(404, "TEAM_MEMBERSHIP_NOT_FOUND", "The user is not in this team.")
        return team_id, user_id, permission_id

    def _grant(self, request: _Request) -> tuple[int, Any]:
        team_id, user_id, permission_id = self._membership(request.body())
        held = self.grants.setdefault((team_id, user_id), [])
        if permission_id in held:
            return 200, {"id": permission_id}
        held.append(permission_id)
        return 201, {"id": permission_id}

    def _withdraw(self, request: _Request) -> tuple[int, Any]:
        team_id, user_id, permission_id = self._membership(dict(request.seen.query))
        held = self.grants.get((team_id, user_id), [])
        if permission_id not in held:
            raise _refuse(404, "PERMISSION_NOT_FOUND", "The user does not hold this permission.")
        held.remove(permission_id)
        return 200, {"success": True}
