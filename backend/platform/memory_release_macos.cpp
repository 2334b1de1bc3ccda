#include "platform/memory_release.h"

#include <malloc/malloc.h>

namespace tavrin {

// No zone means every zone; a goal of 0 means as much as can be given back.
void release_free_memory() { malloc_zone_pressure_relief(nullptr, 0); }

// The default zone's per-thread caches stay small; there is nothing to limit.
void limit_thread_heaps() {}

}  // namespace tavrin
