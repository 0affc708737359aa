"""ORM models of the native store's tables.

The models name no schema: the native engine translates the unnamed schema to "kavex".
Deployed tables are created by the migrations; where a model differs from them (database
defaults and indexes only the migrations create, the owner reference of organisations)
the model describes what the library reads and writes. Time columns hold naive UTC.
"""

from __future__ import annotations

import uuid
from datetime import datetime

from sqlalchemy import (
    Boolean,
    DateTime,
    ForeignKey,
    ForeignKeyConstraint,
    Index,
    Integer,
    String,
    Text,
    UniqueConstraint,
    func,
    text,
)
from sqlalchemy.orm import DeclarativeBase, Mapped, mapped_column, relationship

from kavex.providers.native.column_values import Key

FK_USERS_ID = "users.id"
FK_ORGANIZATIONS_ID = "organizations.id"


class Base(DeclarativeBase):
    """Base class for all SQLAlchemy models."""

    # What the server fills in (a default time, an update's stamp) comes back with the INSERT
    # or UPDATE that writes it: once the COMMIT is answered, a written record is answered from
    # what is in hand, with no read after it that an ended connection could fail.
    __mapper_args__ = {"eager_defaults": True}


def generate_uuid() -> str:
    return str(uuid.uuid4())


# Users and what hangs off them


class UserModel(Base):
    """A row of ``users``: an account, at home in one organisation."""

    __tablename__ = "users"
    __table_args__ = (
        UniqueConstraint("username", "organization_id", name="uq_users_username_org"),
        # What an identity link refers to: the user with her organisation.
        UniqueConstraint("id", "organization_id", name="uq_users_id_organization"),
        # One account per address and organisation, addresses compared in any ASCII letter
        # case (the form look-ups use, whatever the database's locale).
        Index(
            "uq_users_org_folded_email",
            "organization_id",
            text('lower(email COLLATE "C")'),
            unique=True,
        ),
    )

    id: Mapped[str] = mapped_column(Key(36), primary_key=True, default=generate_uuid)
    username: Mapped[str] = mapped_column(String(100), nullable=False)
    display_name: Mapped[str | None] = mapped_column(String(100))
    email: Mapped[str | None] = mapped_column(String(255))
    first_name: Mapped[str | None] = mapped_column(String(100))
    last_name: Mapped[str | None] = mapped_column(String(100))
    avatar_url: Mapped[str | None] = mapped_column(Text)
    is_active: Mapped[bool] = mapped_column(Boolean, nullable=False, default=True)
    is_verified: Mapped[bool] = mapped_column(Boolean, nullable=False, default=False)
    organization_id: Mapped[str] = mapped_column(
        Key(36),
        ForeignKey(FK_ORGANIZATIONS_ID, ondelete="RESTRICT"),
        nullable=False,
        index=True,
    )
    metadata_json: Mapped[str | None] = mapped_column(Text)
    created_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )
    updated_at: Mapped[datetime | None] = mapped_column(DateTime, onupdate=func.now())
    last_login_at: Mapped[datetime | None] = mapped_column(DateTime)

    external_identities: Mapped[list[ExternalIdentityModel]] = relationship(
        "ExternalIdentityModel", back_populates="user", cascade="all, delete-orphan"
    )


class ExternalIdentityModel(Base):
    """A row of ``external_identities``: an outside provider's identity linked to a user."""

    __tablename__ = "external_identities"
    __table_args__ = (
        # One user per organisation for each outside identity.
        UniqueConstraint(
            "provider_type",
            "provider_id",
            "external_id",
            "organization_id",
            name="uq_external_identity",
        ),
        # The link's organisation is its user's, and follows her when she moves.
        ForeignKeyConstraint(
            ["user_id", "organization_id"],
            ["users.id", "users.organization_id"],
            name="external_identities_user_id_fkey",
            ondelete="CASCADE",
            onupdate="CASCADE",
        ),
    )

    id: Mapped[str] = mapped_column(Key(36), primary_key=True, default=generate_uuid)
    user_id: Mapped[str] = mapped_column(Key(36), nullable=False)
    organization_id: Mapped[str] = mapped_column(Key(36), nullable=False)
    provider_type: Mapped[str] = mapped_column(String(50), nullable=False)
    provider_id: Mapped[str] = mapped_column(String(100), nullable=False)
    external_id: Mapped[str] = mapped_column(String(255), nullable=False)
    email: Mapped[str | None] = mapped_column(String(255))
    username: Mapped[str | None] = mapped_column(String(100))
    display_name: Mapped[str | None] = mapped_column(String(100))
    attributes_json: Mapped[str | None] = mapped_column(Text)
    linked_at: Mapped[datetime] = mapped_column(DateTime, nullable=False, server_default=func.now())
    last_used_at: Mapped[datetime | None] = mapped_column(DateTime)

    user: Mapped[UserModel] = relationship("UserModel", back_populates="external_identities")


class LocalCredentialModel(Base):
    """A row of ``local_credentials``: a user's password hash."""

    __tablename__ = "local_credentials"

    user_id: Mapped[str] = mapped_column(
        Key(36), ForeignKey(FK_USERS_ID, ondelete="CASCADE"), primary_key=True
    )
    hashed_secret: Mapped[str] = mapped_column(Text, nullable=False)
    algo: Mapped[str] = mapped_column(String(20), nullable=False, default="argon2id")
    salt: Mapped[str | None] = mapped_column(String(255))
    updated_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now(), onupdate=func.now()
    )

    user: Mapped[UserModel] = relationship("UserModel")


class SessionModel(Base):
    """A row of ``sessions``: a signed session of a user."""

    __tablename__ = "sessions"

    id: Mapped[str] = mapped_column(Key(36), primary_key=True, default=generate_uuid)
    user_id: Mapped[str] = mapped_column(
        Key(36), ForeignKey(FK_USERS_ID, ondelete="CASCADE"), nullable=False, index=True
    )
    access_token_hash: Mapped[str | None] = mapped_column(String(64), index=True)
    expires_at: Mapped[datetime] = mapped_column(DateTime, nullable=False, index=True)
    is_revoked: Mapped[bool] = mapped_column(Boolean, nullable=False, default=False)
    created_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )
    revoked_at: Mapped[datetime | None] = mapped_column(DateTime)

    user: Mapped[UserModel] = relationship("UserModel")


# Organisations, roles and permissions


class OrganizationModel(Base):
    """A row of ``organizations``."""

    __tablename__ = "organizations"

    id: Mapped[str] = mapped_column(Key(36), primary_key=True, default=generate_uuid)
    name: Mapped[str] = mapped_column(String(255), nullable=False)
    slug: Mapped[str] = mapped_column(String(100), nullable=False, unique=True)
    description: Mapped[str | None] = mapped_column(Text)
    is_active: Mapped[bool] = mapped_column(Boolean, nullable=False, default=True)
    # No foreign key here: users already refer to organisations; the migrations add it.
    owner_id: Mapped[str | None] = mapped_column(Key(36))
    settings_json: Mapped[str | None] = mapped_column(Text)
    metadata_json: Mapped[str | None] = mapped_column(Text)
    created_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )
    updated_at: Mapped[datetime | None] = mapped_column(DateTime)


class UserOrganizationModel(Base):
    """A row of ``user_organizations``: a user's membership of an organisation, with her role there."""

    __tablename__ = "user_organizations"

    user_id: Mapped[str] = mapped_column(
        Key(36), ForeignKey(FK_USERS_ID, ondelete="CASCADE"), primary_key=True
    )
    organization_id: Mapped[str] = mapped_column(
        Key(36), ForeignKey(FK_ORGANIZATIONS_ID, ondelete="CASCADE"), primary_key=True
    )
    joined_at: Mapped[datetime] = mapped_column(DateTime, nullable=False, server_default=func.now())
    # Free text within the organisation; null when the member was added without one.
    role: Mapped[str | None] = mapped_column(String(100))


class RoleModel(Base):
    __tablename__ = "roles"

    id: Mapped[str] = mapped_column(Key(36), primary_key=True, default=generate_uuid)
    name: Mapped[str] = mapped_column(String(100), nullable=False, unique=True)
    description: Mapped[str | None] = mapped_column(Text)
    created_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )
    # The organisation a custom role was made in; none for the platform's roles.
    organization_id: Mapped[str | None] = mapped_column(Key(36))


class PermissionModel(Base):
    __tablename__ = "permissions"

    id: Mapped[str] = mapped_column(Key(36), primary_key=True, default=generate_uuid)
    name: Mapped[str] = mapped_column(String(100), nullable=False, unique=True)
    description: Mapped[str | None] = mapped_column(Text)
    created_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )


class UserRoleModel(Base):
    __tablename__ = "user_roles"

    user_id: Mapped[str] = mapped_column(
        Key(36), ForeignKey(FK_USERS_ID, ondelete="CASCADE"), primary_key=True
    )
    role_id: Mapped[str] = mapped_column(
        Key(36), ForeignKey("roles.id", ondelete="CASCADE"), primary_key=True
    )
    assigned_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )


class RolePermissionModel(Base):
    __tablename__ = "role_permissions"

    role_id: Mapped[str] = mapped_column(
        Key(36), ForeignKey("roles.id", ondelete="CASCADE"), primary_key=True
    )
    permission_id: Mapped[str] = mapped_column(
        Key(36), ForeignKey("permissions.id", ondelete="CASCADE"), primary_key=True
    )
    assigned_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )


class UserPermissionModel(Base):
    __tablename__ = "user_permissions"

    user_id: Mapped[str] = mapped_column(
        Key(36), ForeignKey(FK_USERS_ID, ondelete="CASCADE"), primary_key=True
    )
    permission_id: Mapped[str] = mapped_column(
        Key(36), ForeignKey("permissions.id", ondelete="CASCADE"), primary_key=True
    )
    assigned_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )


# API keys


class ApiKeyModel(Base):
    """A row of ``api_keys``: a key's hash, preview, tier, scopes and owner."""

    __tablename__ = "api_keys"

    id: Mapped[str] = mapped_column(Key(36), primary_key=True, default=generate_uuid)
    name: Mapped[str] = mapped_column(String(255), nullable=False)
    key_hash: Mapped[str] = mapped_column(String(256), nullable=False, unique=True, index=True)
    key_preview: Mapped[str] = mapped_column(String(16), nullable=False, index=True)
    tier: Mapped[str] = mapped_column(String(20), nullable=False, default="service", index=True)
    scopes_json: Mapped[str | None] = mapped_column(Text)
    organization_id: Mapped[str | None] = mapped_column(
        Key(36), ForeignKey(FK_ORGANIZATIONS_ID, ondelete="CASCADE"), index=True
    )
    user_id: Mapped[str | None] = mapped_column(
        Key(36), ForeignKey(FK_USERS_ID, ondelete="CASCADE"), index=True
    )
    parent_key_id: Mapped[str | None] = mapped_column(
        Key(36), ForeignKey("api_keys.id", ondelete="SET NULL"), index=True
    )
    is_active: Mapped[bool] = mapped_column(Boolean, nullable=False, default=True)
    expires_at: Mapped[datetime | None] = mapped_column(DateTime, index=True)
    created_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )
    last_used_at: Mapped[datetime | None] = mapped_column(DateTime)
    revoked_at: Mapped[datetime | None] = mapped_column(DateTime)
    created_by: Mapped[str | None] = mapped_column(Key(36))
    metadata_json: Mapped[str | None] = mapped_column(Text)
    key_encrypted: Mapped[str | None] = mapped_column(Text)
    storage_mode: Mapped[str] = mapped_column(
        String(20), nullable=False, default="hashed", server_default="hashed"
    )
    previous_key_hash: Mapped[str | None] = mapped_column(String(256))
    previous_key_preview: Mapped[str | None] = mapped_column(String(16))
    previous_key_expires_at: Mapped[datetime | None] = mapped_column(DateTime)
    previous_key_encrypted: Mapped[str | None] = mapped_column(Text)
    binding_mode: Mapped[str] = mapped_column(
        String(16), nullable=False, default="bearer", server_default="bearer"
    )
    bound_jkt: Mapped[str | None] = mapped_column(String(64))

    organization: Mapped[OrganizationModel | None] = relationship(
        "OrganizationModel", foreign_keys=[organization_id]
    )
    user: Mapped[UserModel | None] = relationship("UserModel", foreign_keys=[user_id])
    parent_key: Mapped[ApiKeyModel | None] = relationship(
        "ApiKeyModel", foreign_keys=[parent_key_id], remote_side=[id]
    )


# Integrations and agents


class ThirdPartyIntegrationModel(Base):
    """A row of ``third_party_integrations``: an integration's credentials, encrypted."""

    __tablename__ = "third_party_integrations"

    id: Mapped[str] = mapped_column(Key(36), primary_key=True, default=generate_uuid)
    organization_id: Mapped[str] = mapped_column(
        Key(36),
        ForeignKey(FK_ORGANIZATIONS_ID, ondelete="CASCADE"),
        nullable=False,
        index=True,
    )
    user_id: Mapped[str] = mapped_column(
        Key(36), ForeignKey(FK_USERS_ID, ondelete="CASCADE"), nullable=False, index=True
    )
    connector: Mapped[str] = mapped_column(String(100), nullable=False)
    user_identifier: Mapped[str] = mapped_column(String(255), nullable=False)
    encrypted_auth_string: Mapped[str] = mapped_column(Text, nullable=False)
    scopes_json: Mapped[str | None] = mapped_column(Text)
    is_selected: Mapped[bool] = mapped_column(Boolean, nullable=False, default=False)
    is_active: Mapped[bool] = mapped_column(Boolean, nullable=False, default=True)
    metadata_json: Mapped[str | None] = mapped_column(Text)
    created_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )
    updated_at: Mapped[datetime | None] = mapped_column(DateTime, onupdate=func.now())

    __table_args__ = (
        UniqueConstraint(
            "organization_id",
            "user_id",
            "connector",
            "user_identifier",
            name="uq_third_party_integration",
        ),
        Index("ix_third_party_org_user_connector", "organization_id", "user_id", "connector"),
        Index("ix_third_party_connector", "connector"),
        # One selected (default) account per user, organisation and connector.
        Index(
            "uq_third_party_selected",
            "organization_id",
            "user_id",
            "connector",
            unique=True,
            postgresql_where=text("is_selected"),
        ),
    )

    organization: Mapped[OrganizationModel] = relationship(
        "OrganizationModel", foreign_keys=[organization_id]
    )
    user: Mapped[UserModel] = relationship("UserModel", foreign_keys=[user_id])


class AgentModel(Base):
    """A row of ``agents``: an agent, its ceiling of scopes and its delegation depth."""

    __tablename__ = "agents"
    __table_args__ = (
        UniqueConstraint("name", "operator_org_id", name="uq_agent_name_org"),
        Index("ix_agents_org_status", "operator_org_id", "status"),
    )

    # Chosen by the agent capability, in a format of its own: no generated default.
    id: Mapped[str] = mapped_column(String(255), primary_key=True)
    name: Mapped[str] = mapped_column(String(255), nullable=False)
    agent_type: Mapped[str] = mapped_column(String(20), nullable=False, index=True)
    model: Mapped[str | None] = mapped_column(String(100))
    owner_user_id: Mapped[str] = mapped_column(
        Key(36), ForeignKey(FK_USERS_ID, ondelete="CASCADE"), nullable=False, index=True
    )
    operator_org_id: Mapped[str] = mapped_column(
        Key(36),
        ForeignKey(FK_ORGANIZATIONS_ID, ondelete="RESTRICT"),
        nullable=False,
        index=True,
    )
    status: Mapped[str] = mapped_column(String(20), nullable=False, default="active", index=True)
    max_delegation_depth: Mapped[int] = mapped_column(Integer, nullable=False, default=3)
    allowed_scopes_json: Mapped[str | None] = mapped_column(Text)
    metadata_json: Mapped[str | None] = mapped_column(Text)
    created_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )
    updated_at: Mapped[datetime | None] = mapped_column(DateTime, onupdate=func.now())
    revoked_at: Mapped[datetime | None] = mapped_column(DateTime)

    owner: Mapped[UserModel] = relationship("UserModel", foreign_keys=[owner_user_id])
    organization: Mapped[OrganizationModel] = relationship(
        "OrganizationModel", foreign_keys=[operator_org_id]
    )


# SSO partners and the audit trail


class SSOPartnerModel(Base):
    """A row of ``sso_partners``: a partner of the SSO registry and its restrictions."""

    __tablename__ = "sso_partners"
    __table_args__ = (
        # The partner registry recognises a duplicate partner by this constraint name.
        UniqueConstraint("partner_name", "org_id", name="uq_sso_partner_name_org"),
        Index("ix_sso_partners_org_active", "org_id", "is_active"),
    )

    id: Mapped[str] = mapped_column(Key(36), primary_key=True, default=generate_uuid)
    # No foreign key: the organisation may live with another organisation provider.
    org_id: Mapped[str | None] = mapped_column(Key(36), index=True)
    partner_name: Mapped[str] = mapped_column(String(255), nullable=False)
    consumer_key: Mapped[str] = mapped_column(String(255), nullable=False, unique=True, index=True)
    consumer_secret_hash: Mapped[str] = mapped_column(String(256), nullable=False)
    consumer_secret_encrypted: Mapped[str | None] = mapped_column(Text)
    previous_secret_hash: Mapped[str | None] = mapped_column(String(256))
    previous_secret_encrypted: Mapped[str | None] = mapped_column(Text)
    previous_secret_expires_at: Mapped[datetime | None] = mapped_column(DateTime)
    allowed_origins_json: Mapped[str | None] = mapped_column(Text)
    sso_mode: Mapped[str] = mapped_column(String(20), nullable=False, default="idp_initiated")
    user_provisioning: Mapped[str] = mapped_column(String(20), nullable=False, default="jit")
    metadata_json: Mapped[str | None] = mapped_column(Text)
    allowed_email_domains_json: Mapped[str | None] = mapped_column(Text)
    allowed_source_ips_json: Mapped[str | None] = mapped_column(Text)
    max_users: Mapped[int | None] = mapped_column(Integer)
    allowed_roles_json: Mapped[str | None] = mapped_column(Text)
    is_active: Mapped[bool] = mapped_column(Boolean, nullable=False, default=True)
    created_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )
    updated_at: Mapped[datetime | None] = mapped_column(DateTime, onupdate=func.now())


class AuditEventModel(Base):
    """Audit trail event log. Append-only -- no UPDATE or DELETE expected."""

    __tablename__ = "audit_events"

    id: Mapped[str] = mapped_column(Key(36), primary_key=True, default=generate_uuid)
    event_type: Mapped[str] = mapped_column(String(50), nullable=False, index=True)
    severity: Mapped[str] = mapped_column(String(10), nullable=False)
    timestamp: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now(), index=True
    )
    # Plain text, no foreign keys: events outlive the users and organisations they name.
    user_id: Mapped[str | None] = mapped_column(Key(36), index=True)
    organization_id: Mapped[str | None] = mapped_column(Key(36), index=True)
    provider_type: Mapped[str | None] = mapped_column(String(50))
    provider_id: Mapped[str | None] = mapped_column(String(100))
    ip_address: Mapped[str | None] = mapped_column(String(45))
    user_agent: Mapped[str | None] = mapped_column(String(512))
    resource_id: Mapped[str | None] = mapped_column(String(255), index=True)
    details_json: Mapped[str | None] = mapped_column(Text)
    error_code: Mapped[str | None] = mapped_column(String(100))
    message: Mapped[str | None] = mapped_column(Text)
    trace_id: Mapped[str | None] = mapped_column(String(32))
    span_id: Mapped[str | None] = mapped_column(String(16))
    created_at: Mapped[datetime] = mapped_column(
        DateTime, nullable=False, server_default=func.now()
    )
