import os
import sys

from django.core.management import execute_from_command_line

from examples.native_gateway import one_line_start

if __name__ == "__main__":  # python -m examples.django_service.manage check
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "examples.django_service.settings")
    with one_line_start():  # a missing setting: one line, not a traceback
        execute_from_command_line(sys.argv)
