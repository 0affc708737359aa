from django.apps import AppConfig

from examples.native_gateway import build_gateway
from kavex.django import set_iam_gateway


class ServiceConfig(AppConfig):
    name = "examples.django_service"

    def ready(self) -> None:
        set_iam_gateway(build_gateway())  # the one gateway every Kavex piece of Django uses
