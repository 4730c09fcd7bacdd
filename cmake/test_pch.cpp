// Compiles a shared precompiled header: the test programs' or the libraries'.
