"""Delegation: the token an agent presents to act for the principals before it, a module per
step.

- ``tokens``: the token on the wire, signed, checked and read back into chain and scope;
- ``principal_tokens``: the token a delegation starts from, and minting one;
- ``attenuation``: a child scope within its parent's (by ``kavex.core.scopes``);
  ``constraints``: the ready-made resource constraint validators it judges constraints by;
- ``standing``: which agents and sponsors may take part in a chain;
- ``ceilings``: the agents' scope ceilings of now, over a chain and its token;
- ``issuance`` and ``reading``: issuing a token and reading one back, as every agent
  provider does alike;
- ``liveness``: whether a chain may still act, beyond its signature and expiry.

Nothing is loaded here: importing ``kavex.core`` loads the constraint validators only, and
the token modules load with the agent providers.
"""
