from __future__ import annotations

from django.urls import path

from tests.django.project import guarded_views as guarded
from tests.django.project import views

urlpatterns = [
    path("token-login/", views.token_login),
    path("session-user/", views.session_user),
    path("api/django-user/", guarded.DjangoUserApi.as_view()),
]
