// Building a session from the configuration.
