"""Django settings of the test project; the database is filled in once the run's server is up."""

from __future__ import annotations

SETTINGS = {
    "DEBUG": False,
    # Signs nothing the tests rely on; Django refuses to start without one.
    "SECRET_KEY": "kavex-django-test-project",
    "ALLOWED_HOSTS": ["testserver", "127.0.0.1", "localhost"],
    "INSTALLED_APPS": [
        "django.contrib.contenttypes",
        "django.contrib.auth",
        "kavex.django",
        "tests.django.project",
        # The OAuth2 fallback of the REST framework authentication checks its tokens.
        "oauth2_provider",
    ],
    "AUTH_USER_MODEL": "project.KavexTestUser",
    "AUTHENTICATION_BACKENDS": ["kavex.django.backends.KavexBackend"],
    "DATABASES": {"default": {"ENGINE": "django.db.backends.postgresql", "NAME": "unset"}},
    "CACHES": {"default": {"BACKEND": "django.core.cache.backends.locmem.LocMemCache"}},
    # The error mapping stands outermost, so the Kavex middlewares stay asynchronous under
    # ASGI; its exception hook serves views wherever it stands.
    "MIDDLEWARE": [
        "kavex.django.exceptions.KavexExceptionMiddleware",
        "kavex.django.middleware.KavexAuthenticationMiddleware",
        "kavex.django.middleware.KavexOrganizationMiddleware",
        "kavex.django.middleware.KavexAPIKeyMiddleware",
        "kavex.django.agent_middleware.KavexAgentMiddleware",
        "kavex.django.middleware.KavexRequireAuthenticationMiddleware",
    ],
    "ROOT_URLCONF": "tests.django.project.urls",
    "USE_TZ": True,
    "KAVEX": {"AUTH_EXEMPT_PATHS": ["/public/", "/health/", "/agents/", "/keys/"]},
}
