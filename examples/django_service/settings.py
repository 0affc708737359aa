from examples.native_gateway import one_line_start
from examples.settings import setting

with one_line_start():  # a missing setting: one line, not a traceback
    SECRET_KEY = setting("DJANGO_SECRET_KEY", "django.md")
ALLOWED_HOSTS = ["localhost"]
ROOT_URLCONF = "examples.django_service.urls"
# Django sets the process's zone from this (its default is Chicago's), the log lines' included.
TIME_ZONE = "UTC"
# --8<-- [start:kavex]
INSTALLED_APPS = [
    "django.contrib.contenttypes",
    "django.contrib.auth",
    "rest_framework",
    "kavex.django",
    "examples.django_service.apps.ServiceConfig",  # registers the gateway at start-up
]
MIDDLEWARE = [
    "kavex.django.exceptions.KavexExceptionMiddleware",  # Kavex errors as JSON answers
    "kavex.django.middleware.KavexAuthenticationMiddleware",  # request.kavex_user (Bearer)
    "kavex.django.middleware.KavexOrganizationMiddleware",  # X-Organization-ID, else default
    "kavex.django.middleware.KavexAPIKeyMiddleware",  # request.kavex_api_key_identity
]
KAVEX = {
    "DEFAULT_ORGANIZATION_ID": "default",
    "USER_MODEL_SYNC": False,  # on by default: mirrors users into the Django user model
}
REST_FRAMEWORK = {"EXCEPTION_HANDLER": "kavex.django.exceptions.kavex_drf_exception_handler"}
# --8<-- [end:kavex]
