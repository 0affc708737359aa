from django.apps import AppConfig

from examples.native_gateway import build_gateway, one_line_start
from kavex.django import set_iam_gateway


# --8<-- [start:ready]
class ServiceConfig(AppConfig):
    name = "examples.django_service"

    def ready(self) -> None:
        with one_line_start():  # a missing setting: one line, not a traceback
            gateway = build_gateway()
        set_iam_gateway(gateway)  # the one gateway every Kavex piece of Django uses


# --8<-- [end:ready]
