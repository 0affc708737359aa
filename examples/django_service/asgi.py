import os

from django.core.asgi import get_asgi_application

from examples.native_gateway import one_line_start
from kavex.django.shutdown import KavexLifespan

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "examples.django_service.settings")
with one_line_start():  # a missing setting: one line, not a traceback
    # uvicorn examples.django_service.asgi:application. The lifespan's shutdown closes the
    # gateway, so that no buffered audit event is lost.
    application = KavexLifespan(get_asgi_application())
