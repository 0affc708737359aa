import os

from django.core.wsgi import get_wsgi_application

os.environ.setdefault("DJANGO_SETTINGS_MODULE", "examples.django_service.settings")
application = get_wsgi_application()  # gunicorn --threads 8 examples.django_service.wsgi
