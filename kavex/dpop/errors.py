"""The one exception that every DPoP proof check raises."""

from __future__ import annotations

__all__ = ["DPoPValidationError"]


class DPoPValidationError(Exception):
    """A refused DPoP proof.

    ``error_code`` is the RFC 9449 code meant for the HTTP answer: "invalid_dpop_proof"
    or "use_dpop_nonce".
    """

    def __init__(self, message: str, error_code: str = "invalid_dpop_proof") -> None:
        self.message = message
        self.error_code = error_code
        super().__init__(message)
