"""The standalone DPoP provider, for deployments without an authorisation server."""

from kavex.providers.dpop.standalone import StandaloneDPoPProvider

__all__ = ["StandaloneDPoPProvider"]
