"""Fixtures of the FastAPI tests: a gateway over in-memory providers, registered both ways."""

from __future__ import annotations

from collections.abc import Iterator

import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient

from kavex.fastapi import add_exception_handlers, set_iam_gateway
from kavex.fastapi.dependencies import reset_global_state
from tests.fastapi.helpers import ORG, Stack


@pytest.fixture(autouse=True)
def _isolated_module_state() -> Iterator[None]:
    reset_global_state()
    yield
    reset_global_state()


@pytest.fixture
def stack() -> Stack:
    return Stack()


@pytest.fixture
def app(stack: Stack) -> FastAPI:
    """An application with the handlers and the gateway in its state and in the module."""
    app = FastAPI()
    add_exception_handlers(app)
    gateway = stack.gateway()
    app.state.iam_gateway = gateway
    app.state.default_organization_id = ORG
    set_iam_gateway(gateway, ORG)
    return app


@pytest.fixture
def client(app: FastAPI) -> Iterator[TestClient]:
    with TestClient(app) as client:
        yield client
