#include "platform/memory_release.h"

#include <malloc.h>

namespace tavrin {

// glibc trims every arena, not only the main one, since version 2.8.
void release_free_memory() { malloc_trim(0); }

}  // namespace tavrin
