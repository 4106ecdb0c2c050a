// The application object: load, unload, the current session and the frame of every tool call.
