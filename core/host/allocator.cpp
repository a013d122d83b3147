// The core's allocator is jemalloc, linked into TalvaneCore alone: it keeps
// objects of one size together, so the few that outlive a burst of
// connections do not hold the pages the burst freed, and it gives freed
// pages back on its own thread about a second after they fall idle.
extern "C" {
// Read by jemalloc when it starts.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
