from django.contrib.auth import get_user_model

from kavex.django.models import UserLink


def give_account(username: str, organization_id: str, principal_id: str) -> None:
    """Pair the project's account ``username`` with a principal before her first sign-in:
    her sign-ins get that account, rights and data alike, whatever its address."""
    account = get_user_model().objects.get(username=username)
    UserLink.objects.create(organization_id=organization_id, kavex_id=principal_id, user=account)
