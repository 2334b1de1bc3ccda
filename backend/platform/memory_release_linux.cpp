#include "platform/memory_release.h"

#include <malloc.h>

namespace tavrin {

// glibc trims every arena, not only the main one, since version 2.8.
void release_free_memory() { malloc_trim(0); }

// glibc makes up to eight arenas per core; two keep contention low for a service on a laptop.
void limit_thread_heaps() { mallopt(M_ARENA_MAX, 2); }

}  // namespace tavrin
