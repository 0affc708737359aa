from __future__ import annotations

from django.urls import path

from examples.django_service import views as example
from tests.django.project import guarded_views as guarded
from tests.django.project import views

urlpatterns = [
    path("me/", views.me),
    path("me-async/", views.me_async),
    path("public/me/", views.me),
    path("public/extracted/", views.extracted),
    path("public/token-login/", views.token_login),
    path("public/session-user/", views.session_user),
    path("public/api/django-user/", guarded.DjangoUserApi.as_view()),
    path("public/api/fail/<str:kind>/", guarded.FailApi.as_view()),
    path("public/login/", views.login),
    path("health/live", views.me),
    path("fail/<str:kind>/", views.fail),
    path("fail-async/<str:kind>/", views.fail_async),
    path("reports/", guarded.reports),
    path("reports-async/", guarded.reports_async),
    path("reports-cbv/", guarded.Reports.as_view()),
    path("reports-cbv-async/", guarded.ReportsAsync.as_view()),
    path("reports-twice-guarded/", guarded.reports_twice_guarded),
    path("keys/reports/", guarded.key_reports),
    path("keys/reports-async/", guarded.key_reports_async),
    path("keys/reports-cbv-async/", guarded.KeyReportsAsync.as_view()),
    path("agents/docs/", guarded.agent_docs),
    path("agents/docs-async/", guarded.agent_docs_async),
    path("agents/docs-cbv/", guarded.AgentDocs.as_view()),
    path("agents/docs-cbv-async/", guarded.AgentDocsAsync.as_view()),
    path("agents/docs-api/", guarded.AgentDocsApi.as_view()),
    # Under exempt prefixes: the REST framework classes decide alone.
    path("public/api/reports/", guarded.ReportsApi.as_view()),
    path("public/api/reports-by-middleware/", guarded.ReportsApiByMiddleware.as_view()),
    path("keys/api/reports/", guarded.KeyReportsApi.as_view()),
    path("keys/api/reports-by-middleware/", guarded.KeyReportsApiByMiddleware.as_view()),
    # The documented example's REST framework views.
    path("public/example/reports/", example.ReportsApi.as_view()),
    path("public/example/status/", example.StatusApi.as_view()),
]
