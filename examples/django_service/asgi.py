import os

from django.core.asgi import get_asgi_application

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "examples.django_service.settings")
application = get_asgi_application()  # uvicorn examples.django_service.asgi:application
