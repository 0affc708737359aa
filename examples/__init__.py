"""Examples the documentation shows verbatim; tests under tests/examples run each of them."""
