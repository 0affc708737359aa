"""Every Kavex Django guard against the REST framework's own token authentication, under
gunicorn threads and under uvicorn, in one run.

The project of ``bench.django_site`` (the documented gateway, its ``KAVEX`` and REST framework
settings, PostgreSQL with persistent connections) serves, from the same processes:

- the peer: an ``APIView`` behind ``rest_framework.authtoken``'s ``TokenAuthentication`` and
  ``IsAuthenticated``, set up as the REST framework documents it (the ``authtoken`` app
  migrated, a ``Token`` made for the user, ``Authorization: Token <key>``);
- ``KavexAuthentication`` with ``IsAuthenticated``, and with ``HasPermission``;
- with the four Kavex middlewares of the documented settings: ``KavexAuthentication`` with
  ``HasPermission`` again (what the middlewares cost a guarded view), and function views
  behind ``kavex_login_required`` and ``require_permission``.

Four server processes: the project without and with the middlewares, each under gunicorn
(one worker of 8 threads, as the documentation serves it) and under uvicorn (one worker). wrk loads
every road in turn, best of ``ROUNDS`` rounds (see ``bench.web_load``); then each road's
statements per request are counted inside its server over requests sent one after another.
Printed per server: requests per second, latencies, the ratio to the peer and statements per
request; then the ratios the guards are held to.

Works on a throw-away database on the server the test suite would use, dropped at the end.

    .venv/bin/python -m bench.django_guards
"""

from __future__ import annotations

import argparse
import asyncio
import os
import subprocess
import sys
from typing import Any, NamedTuple

from bench import statement_count, web_load
from bench.django_site import CAN_POOL
from bench.sessions import example_settings, permitted_session
from bench.throwaway import throwaway_database

ROUNDS = 2
ORGANIZATION = "default"  # the documented DEFAULT_ORGANIZATION_ID
PERMISSION = "reports:read"
GUNICORN_THREADS = 8
SERVERS = ["gunicorn", "uvicorn"]
PROFILES = {"bare": "", "readme": "readme"}  # profile: KAVEX_BENCH_MIDDLEWARE
# The least ratio to the peer every Kavex guard is held to, and the least ratio of a guarded
# view with the middlewares to the same view without them.
LEAST_TO_PEER = 1.0
LEAST_WITH_MIDDLEWARE = 0.95


class Guard(NamedTuple):
    name: str
    label: str
    profile: str
    path: str
    credential: str  # "token" (the peer's) or "session" (Kavex's)


GUARDS = [
    Guard("peer", "TokenAuthentication + IsAuthenticated (peer)", "bare", "/peer/", "token"),
    Guard(
        "drf",
        "KavexAuthentication + IsAuthenticated",
        "bare",
        "/drf/authentication/",
        "session",
    ),
    Guard(
        "drf_permission",
        "KavexAuthentication + HasPermission",
        "bare",
        "/drf/permission/",
        "session",
    ),
    Guard(
        "drf_permission_middleware",
        "KavexAuthentication + HasPermission, middlewares",
        "readme",
        "/drf/permission/",
        "session",
    ),
    Guard(
        "login_required",
        "kavex_login_required, middlewares",
        "readme",
        "/decorated/login/",
        "session",
    ),
    Guard(
        "require_permission",
        "require_permission, middlewares",
        "readme",
        "/decorated/permission/",
        "session",
    ),
]


# Serving


def _serve(name: str, fd: int) -> None:
    profile, server = name.split("-")
    os.environ["KAVEX_BENCH_MIDDLEWARE"] = PROFILES[profile]
    os.environ["KAVEX_BENCH_SERVER"] = server
    os.environ["DJANGO_SETTINGS_MODULE"] = "bench.django_site.settings"
    statement_count.install_for_django()
    if server == "uvicorn":
        from django.core.asgi import get_asgi_application

        web_load.serve_asgi(get_asgi_application(), fd, lifespan="off")
        return
    from gunicorn.app.base import BaseApplication

    class Gunicorn(BaseApplication):  # type: ignore[misc]
        def load_config(self) -> None:
            for key, value in {
                "bind": [f"fd://{fd}"],
                "workers": 1,
                "threads": GUNICORN_THREADS,
                "worker_class": "gthread",
                "loglevel": "warning",
            }.items():
                self.cfg.set(key, value)

        def load(self) -> Any:
            from django.core.wsgi import get_wsgi_application

            return get_wsgi_application()

    Gunicorn().run()


# What the run needs in the store


def _set_up_peer() -> None:
    """In a process of its own: the project's tables, and the peer's user and token."""
    os.environ["DJANGO_SETTINGS_MODULE"] = "bench.django_site.settings"
    import django

    django.setup()
    from django.contrib.auth import get_user_model
    from django.core.management import call_command
    from rest_framework.authtoken.models import Token

    call_command("migrate", verbosity=0, interactive=False)
    user = get_user_model().objects.create_user(username="peer")
    print(Token.objects.create(user=user).key)


# The run


def run(database_url: str) -> None:
    env, config = example_settings(database_url)
    _, session = asyncio.run(permitted_session(config, PERMISSION, ORGANIZATION))
    peer_token = subprocess.run(
        [sys.executable, "-m", "bench.django_guards", "--set-up-peer"],
        env=env,
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split()[-1]
    headers = {
        "token": {"Authorization": f"Token {peer_token}"},
        "session": {"Authorization": f"Bearer {session}"},
    }
    servers = {
        f"{profile}-{server}": web_load.start("bench.django_guards", f"{profile}-{server}", env)
        for profile in PROFILES
        for server in SERVERS
    }
    # Per server, one road a guard; and where each road is served, for its count.
    roads: dict[str, list[web_load.Road]] = {server: [] for server in SERVERS}
    served_at: dict[str, tuple[web_load.Served, str]] = {}
    for server in SERVERS:
        for guard in GUARDS:
            served = servers[f"{guard.profile}-{server}"]
            road = web_load.Road(
                f"{server}:{guard.name}",
                guard.label,
                served.base_url + guard.path,
                headers[guard.credential],
            )
            roads[server].append(road)
            served_at[road.name] = (served, guard.path)
    every_road = [road for server in SERVERS for road in roads[server]]
    with web_load.serving(servers):
        for road in every_road:
            web_load.wait_until_serving(road.url, road.headers, served_at[road.name][0].process)
        best, load = web_load.best_of_rounds(every_road, ROUNDS)
        statements = {
            road.name: statement_count.per_request(
                served_at[road.name][0].base_url, served_at[road.name][1], road.headers
            )
            for road in every_road
        }
    print(
        f"{load}, {web_load.DURATION_S} s after a {web_load.WARM_UP_S} s warm-up, best of "
        f"{ROUNDS} rounds, every road taking turns; Django's database connections: persistent "
        "under gunicorn, "
        + (
            "Django's pool under uvicorn"
            if CAN_POOL
            else "one a request under uvicorn (install psycopg[binary,pool] for Django's pool)"
        )
    )
    for server in SERVERS:
        print()
        web_load.print_figures(
            roads[server],
            best,
            f"{server}:peer",
            f"{server}, one worker"
            + (f" of {GUNICORN_THREADS} threads" if server == "gunicorn" else ""),
            extra=lambda road: f" {statements[road.name]:>11.1f}",
            extra_heading=f" {'statements':>11}",
        )
    print()
    for server in SERVERS:
        peer = best[f"{server}:peer"].rate
        for guard in GUARDS[1:]:
            print(
                f"{server}: {guard.label} / peer: {best[f'{server}:{guard.name}'].rate / peer:.2f}x"
                f" (held to at least {LEAST_TO_PEER:.2f}x)"
            )
        with_middleware = (
            best[f"{server}:drf_permission_middleware"].rate / best[f"{server}:drf_permission"].rate
        )
        print(
            f"{server}: the middlewares on a guarded view: {with_middleware:.2f}x of the view "
            f"without them (held to at least {LEAST_WITH_MIDDLEWARE:.2f}x)"
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--serve", help=argparse.SUPPRESS)
    parser.add_argument("--fd", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--set-up-peer", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.serve is not None:
        _serve(options.serve, options.fd)
        return
    if options.set_up_peer:
        _set_up_peer()
        return
    with throwaway_database() as url:
        run(url)


if __name__ == "__main__":
    main()
