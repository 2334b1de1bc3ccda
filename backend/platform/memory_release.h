// Handing freed memory back to the system after a burst of work such as a sync run. The allocator
// keeps what a thread freed for that thread's later use, and requests are served on many threads,
// so without this the resident size would grow by one run's peak for every thread that ran one.
#pragma once

namespace tavrin {

// Returns the allocator's free pages to the system, on every thread's heap. Never fails; slow
// enough (a few milliseconds) to call after a run, not after every request.
void release_free_memory();

// Keeps the allocator from giving every busy thread a heap of its own: with a few dozen request
// workers and a run's writers, each heap keeps its own peak, and the resident size grows with the
// number of threads rather than with the work. Call once, before the first thread starts.
void limit_thread_heaps();

}  // namespace tavrin
