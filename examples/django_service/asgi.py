import os

from django.core.asgi import get_asgi_application

from kavex.django.shutdown import KavexLifespan

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "examples.django_service.settings")
# The lifespan's shutdown closes the gateway, so that no buffered audit event is lost.
application = KavexLifespan(
    get_asgi_application()
)  # uvicorn examples.django_service.asgi:application
