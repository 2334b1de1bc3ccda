// Work that overlaps while its results are taken in order: `work(i)` runs for i = 0..count-1 on up
// to `width` threads of their own, and `finish(i)` runs on the calling thread, in order, as soon as
// work(i) and every finish before it are done. The slow part (a Google request) overlaps; what
// must stay on one thread and in order (the database, the run's result) does not.
//
// work(0) runs alone, before any other work starts: a failure that every piece would meet (Google
// refusing the account) then costs one request instead of one per thread.
//
// An exception that leaves work(i) is thrown on the calling thread in place of finish(i). From
// then on, and after an exception from finish, no more work starts; the work already running is
// waited for and the exception leaves run_in_order. A width of 1 or less runs everything on the
// calling thread.
#pragma once

#include <cstddef>
#include <functional>

namespace tavrin {

void run_in_order(std::size_t count, int width, const std::function<void(std::size_t)>& work,
                  const std::function<void(std::size_t)>& finish);

}  // namespace tavrin
