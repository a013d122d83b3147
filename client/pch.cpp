// Translation unit that carries the client precompiled header.
