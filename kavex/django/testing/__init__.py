"""Test support for Django applications guarded by Kavex: an in-memory gateway double, a
test client that sends a user's bearer token, and test cases that register a fresh double for
every test. ``KavexDRFTestCase`` is in ``kavex.django.testing.client``; the API key provider
double in ``kavex.django.testing.mock_gateway``."""

from __future__ import annotations

from kavex.django.testing.client import KavexAPITestCase, KavexTestClient
from kavex.django.testing.mock_gateway import MockIAMGateway, create_mock_user

__all__ = ["MockIAMGateway", "create_mock_user", "KavexTestClient", "KavexAPITestCase"]
