// The definitions of the 22 desktop tools.
