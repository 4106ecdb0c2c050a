// The cancellable pause of pointer moves, key repetition and the wait tool.
