from __future__ import annotations

from django.urls import path

from tests.django.project import views

urlpatterns = [
    path("me/", views.me),
    path("me-async/", views.me_async),
    path("public/me/", views.me),
    path("health/live", views.me),
    path("fail/<str:kind>/", views.fail),
    path("fail-async/<str:kind>/", views.fail_async),
]
