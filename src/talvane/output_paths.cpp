// Output paths: lexical cleaning, home expansion, safe segments and new file names.
