"""The four idempotent steps that write the first platform administrator into one open
session: organisation, user, role and the link between user and role. None commits."""

from __future__ import annotations

import json
import uuid
from datetime import datetime, timezone
from typing import Any

import click
from sqlalchemy import select
from sqlalchemy.ext.asyncio import AsyncSession

ROLE_DESCRIPTION = "Platform administrator with full access to all organizations"


def _new_id() -> str:
    return str(uuid.uuid4())


def admin_metadata(now: datetime) -> str:
    """The new administrator's metadata text, stamped with this machine's clock in naive UTC."""
    created_at = now.astimezone(timezone.utc).replace(tzinfo=None).isoformat()
    return json.dumps(
        {"is_platform_admin": True, "created_via": "cli_bootstrap", "created_at": created_at}
    )


async def _get_or_create_organization(
    session: AsyncSession,
    organization_model_cls: Any,
    organization_slug: str,
    organization_name: str,
) -> Any:
    found = await session.execute(
        select(organization_model_cls).where(organization_model_cls.slug == organization_slug)
    )
    organization = found.scalar_one_or_none()
    if organization is not None:
        click.echo(f"  Using existing organization: {organization.name} ({organization.id})")
        return organization
    organization = organization_model_cls(
        id=_new_id(), name=organization_name, slug=organization_slug
    )
    session.add(organization)
    await session.flush()
    click.echo(f"  Created organization: {organization_name} ({organization.id})")
    return organization


async def _get_or_create_user(
    session: AsyncSession,
    user_model_cls: Any,
    existing_user: Any,
    email: str,
    username: str,
    display_name: str,
    org_id: str,
) -> Any:
    if existing_user is not None:
        click.echo(f"  Using existing user: {existing_user.email} ({existing_user.id})")
        return existing_user
    user = user_model_cls(
        id=_new_id(),
        email=email,
        username=username,
        display_name=display_name,
        is_active=True,
        is_verified=True,
        organization_id=org_id,
        metadata_json=admin_metadata(datetime.now(timezone.utc)),
    )
    session.add(user)
    await session.flush()
    click.echo(f"  Created user: {email} ({user.id})")
    return user


async def _get_or_create_role(
    session: AsyncSession, role_model_cls: Any, existing_role: Any, role_name: str
) -> Any:
    if existing_role is not None:
        click.echo(f"  Using existing role: {existing_role.name} ({existing_role.id})")
        return existing_role
    role = role_model_cls(id=_new_id(), name=role_name, description=ROLE_DESCRIPTION)
    session.add(role)
    await session.flush()
    click.echo(f"  Created role: {role_name} ({role.id})")
    return role


async def _assign_role_to_user(
    session: AsyncSession, user_role_model_cls: Any, user_id: str, role_id: str, role_name: str
) -> None:
    found = await session.execute(
        select(user_role_model_cls).where(
            user_role_model_cls.user_id == user_id, user_role_model_cls.role_id == role_id
        )
    )
    if found.scalar_one_or_none() is not None:
        click.echo("  Role already assigned to user")
        return
    # Not flushed: the link reaches the database with the command's one commit.
    session.add(user_role_model_cls(user_id=user_id, role_id=role_id))
    click.echo(f"  Assigned {role_name} role to user")
