"""``kavex bootstrap-admin``: the first platform administrator, written straight into the
native store where no administrator exists yet to grant the role."""

from __future__ import annotations

import uuid
from typing import Any

import click

from kavex.cli.errors import describe_error, shown_database_url
from kavex.cli.group import EXIT_ALREADY_EXISTS, async_command, cli, fail, is_verbose
from kavex.cli.services import (
    URL_HELP_EXCLUSIVE,
    closing,
    database_url_options,
    load_native,
    print_banner,
    resolve_or_fail,
)


def default_username(email: str) -> str:
    """The e-mail's part before its first "@", with a random suffix against collisions."""
    return f"{email.split('@', 1)[0]}_{str(uuid.uuid4())[:8]}"


def _load_models() -> tuple[Any, ...]:
    from kavex.providers.native.mixins.base import NativeBaseMixin
    from kavex.providers.native.models import (
        OrganizationModel,
        RoleModel,
        UserModel,
        UserRoleModel,
    )

    return OrganizationModel, RoleModel, UserModel, UserRoleModel, NativeBaseMixin


def _schema_owner(base_class: Any, database_url: str) -> Any:
    """A bare native base over the URL: the store's engine, mapped into its schema, whose
    start-up applies the project's migrations and nothing else."""
    from kavex.providers.native.config import NativeConfig

    return base_class(
        NativeConfig(
            database_url=database_url,
            enable_auth_hosting=False,
            enable_third_party_provider=False,
            enable_audit_log=False,
            auto_create_default_org=False,
            auto_seed_standard_roles=False,
        )
    )


def _print_existing_admins(existing_admins: list[Any]) -> None:
    click.echo("PLATFORM_ADMIN user(s) already exist (idempotent - no action needed).", err=True)
    click.echo("", err=True)
    click.echo(f"Existing admins: {len(existing_admins)}", err=True)
    for user in existing_admins:
        click.echo(f"  - {user.id}: {user.email} ({user.display_name})", err=True)
    click.echo("", err=True)
    click.echo("Use --force to create an additional admin (not recommended).", err=True)


def _print_bootstrap_admin_success(user: Any, org: Any, role_name: str) -> None:
    print_banner("PLATFORM_ADMIN user created successfully!")
    click.echo(f"User ID:      {user.id}")
    click.echo(f"Email:        {user.email}")
    click.echo(f"Username:     {user.username}")
    click.echo(f"Display name: {user.display_name}")
    click.echo(f"Organization: {org.name} ({org.id})")
    click.echo(f"Role:         {role_name}")
    click.echo("")
    click.echo("This user can now assign roles to other users via the API.")


@cli.command()
@database_url_options(URL_HELP_EXCLUSIVE)
@click.option("--email", required=True, help="Email address for the admin user")
@click.option("--username", help="Username for the admin user (defaults to email prefix)")
@click.option("--display-name", default="Platform Admin", help="Display name for the admin user")
@click.option("--organization-name", default="Platform", help="Name of the default organization")
@click.option("--organization-slug", default="platform", help="Slug for the default organization")
@click.option("--dry-run", is_flag=True, help="Validate configuration without creating the admin")
@click.option(
    "--force", is_flag=True, help="Allow creating additional PLATFORM_ADMIN users (not recommended)"
)
@click.pass_context
@async_command
async def bootstrap_admin(
    ctx: click.Context,
    database_url: str | None,
    database_url_secret: str | None,
    email: str,
    username: str | None,
    display_name: str,
    organization_name: str,
    organization_slug: str,
    dry_run: bool,
    force: bool,
) -> None:
    """Create the initial PLATFORM_ADMIN user.

    This command creates the first PLATFORM_ADMIN user when no admin exists.
    It bypasses the normal RBAC checks to solve the chicken-and-egg problem
    of needing an admin to create an admin.

    \b
    Security Requirements:
    - Only works when no PLATFORM_ADMIN user exists (unless --force)
    - Should only be run during initial system setup
    - Creates organization, user, role, and role assignment directly in DB

    \b
    Example (with direct database URL):
        kavex bootstrap-admin \\
            --database-url postgresql+asyncpg://user:pass@localhost/db \\
            --email admin@example.com \\
            --display-name "System Administrator"

    \b
    Example (with AWS Secrets Manager):
        kavex bootstrap-admin \\
            --database-url-secret aws-secretsmanager://kavex/db-url \\
            --email admin@example.com \\
            --display-name "System Administrator"
    """
    resolved_db_url = await resolve_or_fail(database_url, database_url_secret)
    organization_model, role_model, user_model, user_role_model, base_class = load_native(
        _load_models, hint=True
    )
    from sqlalchemy import select

    from kavex.cli.provisioning import (
        _assign_role_to_user,
        _get_or_create_organization,
        _get_or_create_role,
        _get_or_create_user,
    )
    from kavex.core.roles.standard import StandardRole

    if not username:
        username = default_username(email)
    if is_verbose(ctx):
        click.echo(f"Database URL: {shown_database_url(resolved_db_url)}")
        click.echo(f"Email: {email}")
        click.echo(f"Username: {username}")
        click.echo(f"Display name: {display_name}")
        click.echo(f"Organization: {organization_name} ({organization_slug})")
    try:
        store = _schema_owner(base_class, resolved_db_url)
    except Exception as exc:
        fail(f"Failed to connect to database: {describe_error(exc, resolved_db_url)}")
    async with closing(store):
        # The schema as the project's migrations make it, the same the provider works in.
        await store.initialize()
        role_name = StandardRole.PLATFORM_ADMIN.value
        async with store._session_factory() as session:
            role = (
                await session.execute(select(role_model).where(role_model.name == role_name))
            ).scalar_one_or_none()
            existing_admins: list[Any] = []
            if role is not None:
                existing_admins = list(
                    (
                        await session.execute(
                            select(user_model)
                            .join(
                                user_role_model,
                                user_model.id == user_role_model.user_id,
                            )
                            .where(user_role_model.role_id == role.id)
                        )
                    ).scalars()
                )
            if existing_admins and not force:
                _print_existing_admins(existing_admins)
                raise SystemExit(EXIT_ALREADY_EXISTS)
            if dry_run:
                click.echo("DRY RUN: Configuration validated successfully.")
                click.echo("")
                click.echo("Would create PLATFORM_ADMIN user with:")
                click.echo(f"  Email: {email}")
                click.echo(f"  Username: {username}")
                click.echo(f"  Display name: {display_name}")
                click.echo(f"  Organization: {organization_name} ({organization_slug})")
                return
            click.echo("Creating PLATFORM_ADMIN user...")
            org = await _get_or_create_organization(
                session, organization_model, organization_slug, organization_name
            )
            existing_user = (
                await session.execute(
                    select(user_model).where(
                        user_model.email == email, user_model.organization_id == org.id
                    )
                )
            ).scalar_one_or_none()
            if existing_user is not None and not force:
                click.echo(f"User with email {email} already exists.", err=True)
                click.echo("Use --force to assign PLATFORM_ADMIN to existing user.", err=True)
                raise SystemExit(EXIT_ALREADY_EXISTS)
            user = await _get_or_create_user(
                session, user_model, existing_user, email, username, display_name, org.id
            )
            role = await _get_or_create_role(session, role_model, role, role_name)
            await _assign_role_to_user(session, user_role_model, user.id, role.id, role_name)
            await session.commit()
    _print_bootstrap_admin_success(user, org, role_name)
