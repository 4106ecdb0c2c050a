// Binds each tool definition to its handler on the application.
