from django.urls import path

from examples.django_service import views

urlpatterns = [
    path("me/", views.me),
    path("reports/", views.reports),
    path("api/reports/", views.ReportsApi.as_view()),
    path("api/status/", views.StatusApi.as_view()),
]
