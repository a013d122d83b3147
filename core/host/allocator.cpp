// The core's allocator is jemalloc, linked into TalvaneCore alone: it keeps
// objects of one size together, so the few that outlive a burst of
// connections do not hold the pages the burst freed, and it gives freed
// pages back on its own thread about a second after they fall idle. That
// thread starts with the first configuration (action.cpp), not before the
// pipe, where it would add a thread to every start.
extern "C" {
// Read by jemalloc when it starts.
const char* malloc_conf = "dirty_decay_ms:1000,muzzy_decay_ms:0";
}
