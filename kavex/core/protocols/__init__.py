"""The provider protocols that every Kavex back end implements."""
