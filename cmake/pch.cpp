// The object that carries a shared precompiled header.
