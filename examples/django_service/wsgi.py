import os

from django.core.wsgi import get_wsgi_application

from examples.native_gateway import one_line_start

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "examples.django_service.settings")
with one_line_start():  # a missing setting: one line, not a traceback
    application = get_wsgi_application()  # gunicorn --threads 8 examples.django_service.wsgi
