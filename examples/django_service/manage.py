import os
import sys

from django.core.management import execute_from_command_line

if __name__ == "__main__":  # python -m examples.django_service.manage check
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "examples.django_service.settings")
    execute_from_command_line(sys.argv)
