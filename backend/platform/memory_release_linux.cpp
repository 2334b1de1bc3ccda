#include "platform/memory_release.h"

#include <malloc.h>

namespace tavrin {

// glibc trims every arena, not only the main one, since version 2.8.
void release_free_memory() { malloc_trim(0); }

// glibc makes up to eight arenas per core; two keep contention low for a service on a laptop.
// A fixed mmap threshold also keeps glibc from raising it after the first large free: a sync's
// large buffers (Outlook's answer, the read events, the view's rows) are then mapped apart and
// given back whole when freed, rather than left as holes in a heap that only ever grows.
void limit_thread_heaps() {
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

}  // namespace tavrin
