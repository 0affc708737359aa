"""``kavex bootstrap-admin``: the first platform administrator, written straight into the
native store where no administrator exists yet to grant the role."""

from __future__ import annotations

import sys
import uuid
from typing import Any

import click

from kavex.cli.database_target import DatabaseTarget, database_options, resolve_database_target
from kavex.cli.errors import shown_database_url
from kavex.cli.group import (
    EXIT_ALREADY_EXISTS,
    UNREACHABLE,
    async_command,
    cli,
    end_interrupted,
    fail,
    fail_database,
    is_verbose,
    noting_ctrl_c,
    warn,
)
from kavex.cli.native_store import load_native
from kavex.cli.services import closing, print_banner


def default_username(email: str) -> str:
    """The e-mail's part before its first "@", with a random suffix against collisions."""
    return f"{email.split('@', 1)[0]}_{str(uuid.uuid4())[:8]}"


def _store_email(ctx: click.Context, param: click.Parameter, value: str) -> str:
    """The address as the store keeps it and the login compares it; one it would refuse ends
    the command before anything else happens."""
    from pydantic import ValidationError

    from kavex.core.types.inputs import UserCreateInput

    try:
        return UserCreateInput(email=value).email or ""
    except ValidationError:
        raise click.BadParameter(
            f"Not an e-mail address the store accepts: {value}", ctx, param
        ) from None


def _read_password() -> str:
    """One line of standard input, the line end dropped (not echoed where a terminal gives
    it), checked against the store's policy before anything is written. Ctrl-C ends the wait
    at once: the read runs on the event loop's thread, where the loop's own handler would wait
    for the line."""
    from kavex.core.exceptions import InvalidCredentialsError
    from kavex.providers.native.local_passwords import check_new_password

    try:
        with noting_ctrl_c():
            line = _hidden_line() if sys.stdin.isatty() else sys.stdin.readline()
    except KeyboardInterrupt:
        end_interrupted(" while reading the password; nothing was changed")
    password = line.rstrip("\r\n")
    try:
        check_new_password(password)
    except InvalidCredentialsError as exc:  # its text names the rule, never the value
        fail(f"The password from standard input is refused: {exc.message}")
    return password


def _hidden_line() -> str:
    """One line of the terminal on standard input, which it does not echo meanwhile."""
    try:
        import termios
    except ImportError:  # no terminal control here
        fail(
            "--password-stdin cannot hide a password typed at this terminal: give it a file, "
            "as in --password-stdin < password-file"
        )
    descriptor = sys.stdin.fileno()
    shown = termios.tcgetattr(descriptor)
    hidden = list(shown)
    hidden[3] &= ~termios.ECHO  # the local modes
    # Echo off before the prompt shows: nothing typed after it is echoed, or dropped.
    termios.tcsetattr(descriptor, termios.TCSAFLUSH, hidden)
    try:
        click.echo("The administrator's password (not shown): ", nl=False)
        return sys.stdin.readline()
    finally:
        termios.tcsetattr(descriptor, termios.TCSAFLUSH, shown)
        click.echo("")  # the line end the terminal did not echo


def _load_models() -> tuple[Any, ...]:
    from kavex.providers.native.mixins.base import NativeBaseMixin
    from kavex.providers.native.models import (
        OrganizationModel,
        RoleModel,
        UserModel,
        UserRoleModel,
    )

    return OrganizationModel, RoleModel, UserModel, UserRoleModel, NativeBaseMixin


def _schema_owner(base_class: Any, target: DatabaseTarget) -> Any:
    """A bare native base over the URL: the store's engine, mapped into its schema, which it
    leaves as it is (the schema is ``kavex db upgrade``'s)."""
    from kavex.providers.native.config import NativeConfig

    return base_class(
        NativeConfig(
            **target.store_settings(),
            enable_auth_hosting=False,
            enable_third_party_provider=False,
            enable_audit_log=False,
            auto_create_tables=False,
        )
    )


def _print_existing_admins(existing_admins: list[Any]) -> None:
    # An idempotent ending: information, on standard output.
    click.echo("PLATFORM_ADMIN user(s) already exist (idempotent - no action needed).")
    click.echo("")
    click.echo(f"Existing admins: {len(existing_admins)}")
    for user in existing_admins:
        click.echo(f"  - {user.id}: {user.email} ({user.display_name})")
    click.echo("")
    click.echo("Use --force to create an additional admin (not recommended).")


def _set_password_command(email: str, organization_slug: str) -> str:
    return (
        f"kavex bootstrap-admin --email {email} --organization-slug {organization_slug} "
        "--force --password-stdin < password-file"
    )


def _say_password_not_set(email: str, organization_slug: str | None) -> None:
    """A run that ends before it writes: the password it read was dropped with the rest.
    ``organization_slug`` is where ``email``'s user is, when this command can set it there."""
    warn("the password from standard input was not set: this run changed nothing.")
    if organization_slug is not None:
        click.echo(
            f"To set the password of {email}: {_set_password_command(email, organization_slug)}",
            err=True,
        )


async def _home_slug(
    session: Any, organization_model: Any, admins: list[Any], email: str
) -> str | None:
    """The slug of the organisation of the administrator of ``email`` among ``admins``."""
    from sqlalchemy import select

    from kavex.core.email_address import email_key

    admin = next((user for user in admins if email_key(user.email) == email_key(email)), None)
    if admin is None:
        return None
    slug: str = (
        await session.execute(
            select(organization_model.slug).where(organization_model.id == admin.organization_id)
        )
    ).scalar_one()
    return slug


def _print_bootstrap_admin_success(user: Any, org: Any, role_name: str, has_password: bool) -> None:
    print_banner("PLATFORM_ADMIN user created successfully!")
    click.echo(f"User ID:      {user.id}")
    click.echo(f"Email:        {user.email}")
    click.echo(f"Username:     {user.username}")
    click.echo(f"Display name: {user.display_name}")
    click.echo(f"Organization: {org.name} ({org.id})")
    click.echo(f"Role:         {role_name}")
    click.echo("")
    if has_password:
        click.echo(
            "The administrator can now log in with this password in organization "
            f"{org.name} (organization_id {org.id})."
        )
        return
    click.echo("The administrator has no password yet and cannot log in with one.")
    click.echo(f"Set one: {_set_password_command(user.email, org.slug)}")
    click.echo("(or through the gateway: set_user_password).")


@cli.command()
@database_options
@click.option(
    "--email", required=True, callback=_store_email, help="Email address for the admin user"
)
@click.option("--username", help="Username for the admin user (defaults to email prefix)")
@click.option("--display-name", default="Platform Admin", help="Display name for the admin user")
@click.option("--organization-name", default="Platform", help="Name of the default organization")
@click.option("--organization-slug", default="platform", help="Slug for the default organization")
@click.option("--dry-run", is_flag=True, help="Validate configuration without creating the admin")
@click.option(
    "--password-stdin",
    is_flag=True,
    help=(
        "Read the administrator's password from standard input (one line; never give it on "
        "the command line); the store's password policy applies"
    ),
)
@click.option(
    "--force",
    is_flag=True,
    help=(
        "Go on although a PLATFORM_ADMIN exists: create another one, or give an existing user "
        "of this e-mail the role (and the password of --password-stdin)"
    ),
)
@click.pass_context
@async_command
async def bootstrap_admin(
    ctx: click.Context,
    email: str,
    username: str | None,
    display_name: str,
    organization_name: str,
    organization_slug: str,
    dry_run: bool,
    password_stdin: bool,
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

    The administrator lives in its own organization (Platform, slug platform, unless
    --organization-name and --organization-slug say otherwise) and logs in there, with the
    organization_id this command prints.

    \b
    Example (the database URL from KAVEX_DATABASE_URL, the password from a file):
        kavex bootstrap-admin \\
            --email admin@example.com \\
            --display-name "System Administrator" \\
            --password-stdin < admin-password

    \b
    Example (the database URL from AWS Secrets Manager):
        kavex bootstrap-admin \\
            --database-url-secret aws-secretsmanager://kavex/db-url \\
            --email admin@example.com \\
            --display-name "System Administrator"
    """
    password = load_native(_read_password, hint=True) if password_stdin else None
    target = await resolve_database_target()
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
    from kavex.cli.schema_state import require_current_schema
    from kavex.core.roles.standard import StandardRole
    from kavex.providers.native.email_match import email_is

    if not username:
        username = default_username(email)
    if is_verbose(ctx):
        click.echo(f"Database URL: {shown_database_url(target.url)}")
        click.echo(f"Email: {email}")
        click.echo(f"Username: {username}")
        click.echo(f"Display name: {display_name}")
        click.echo(f"Organization: {organization_name} ({organization_slug})")
    try:
        store = _schema_owner(base_class, target)
    except Exception as exc:
        fail_database("Invalid database settings", exc)
    async with closing(store):
        try:
            await require_current_schema(store.engine)
        except Exception as exc:
            fail_database(UNREACHABLE, exc)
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
                if password is not None:
                    slug = await _home_slug(session, organization_model, existing_admins, email)
                    _say_password_not_set(email, slug)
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
                await session.execute(select(user_model).where(*email_is(email, org.id)))
            ).scalar_one_or_none()
            if existing_user is not None and not force:
                click.echo(f"User with email {email} already exists.", err=True)
                click.echo("Use --force to assign PLATFORM_ADMIN to existing user.", err=True)
                if password is not None:
                    _say_password_not_set(email, org.slug)
                raise SystemExit(EXIT_ALREADY_EXISTS)
            user = await _get_or_create_user(
                session, user_model, existing_user, email, username, display_name, org.id
            )
            role = await _get_or_create_role(session, role_model, role, role_name)
            await _assign_role_to_user(session, user_role_model, user.id, role.id, role_name)
            if password is not None:
                from kavex.providers.native.local_passwords import (
                    new_password_hash,
                    store_password,
                )

                await store_password(session, user.id, await new_password_hash(password))
                click.echo("  Set the administrator's password")
            await session.commit()
    _print_bootstrap_admin_success(user, org, role_name, password is not None)
