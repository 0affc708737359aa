"""Examples the README shows verbatim; tests under tests/examples run each of them."""
