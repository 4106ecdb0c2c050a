// The call guard of backend operations: the text of a caught fault.
