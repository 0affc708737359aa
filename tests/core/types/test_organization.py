"""The organisation record."""

from kavex.core.types.organization import Organization


def test_defaults_no_input_constraints_and_fresh_containers() -> None:
    org = Organization(id="o1", name="", slug="Not A Slug", owner_id="x" * 80)
    assert (org.description, org.is_active, org.created_at, org.updated_at) == (
        None,
        True,
        None,
        None,
    )
    other = Organization(id="o2", name="b", settings={"nested": {"list": [1]}})
    org.settings["k"] = 1
    assert (
        other.settings == {"nested": {"list": [1]}}
        and Organization(id="o3", name="c").settings == {}
    )
    assert Organization(id="o", name="n", is_active=False).is_active is False
