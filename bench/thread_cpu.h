// The CPU time of the calling thread, for the baselines that run on threads of their own.
#pragma once

#include <time.h>

#include <chrono>

namespace tavrin::bench {

inline std::chrono::duration<double> thread_cpu_time() {
  timespec spent{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
  return std::chrono::duration<double>(static_cast<double>(spent.tv_sec) +
                                       static_cast<double>(spent.tv_nsec) * 1e-9);
}

}  // namespace tavrin::bench
