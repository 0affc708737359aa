"""A Django project on Django's stock user model, which has no field for a Kavex id, over the
native store; it runs in a server process of its own (``tests.support.django_example_server``),
configured through the environment its test sets."""
