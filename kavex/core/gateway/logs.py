"""The one logger of every gateway module: operators filter the gateway's records on its name."""

import logging

logger = logging.getLogger("kavex.core.gateway")
