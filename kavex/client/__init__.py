"""Client-side helpers of Kavex: DPoP proofs for outgoing requests."""

from kavex.client.dpop import DPoPClient

__all__ = ["DPoPClient"]
