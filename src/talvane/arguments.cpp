// Lenient readers of tool arguments and configuration values.
