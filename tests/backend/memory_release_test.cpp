// Handing freed memory back: what a worker thread freed after a burst must leave the resident
// size, even when something it allocated last is still alive and pins its heap.
#include "platform/memory_release.h"

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin {
namespace {

constexpr long kBurstKib = 64 * 1024;

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(MemoryRelease, ReturnsWhatAThreadFreedBehindALiveAllocation) {
  std::unique_ptr<char[]> pin;
  std::thread([&pin] {
    std::vector<std::unique_ptr<char[]>> burst;
    burst.reserve(kBurstKib);  // no freed buffer below for the pin to take
    for (long kib = 0; kib < kBurstKib; ++kib) {
      burst.push_back(std::make_unique<char[]>(1024));
      burst.back()[0] = 1;  // touched, so resident
    }
    pin = std::make_unique<char[]>(64);  // above the burst: the heap cannot shrink by itself
  }).join();
  const long held = resident_kib();

  release_free_memory();

  EXPECT_LT(resident_kib(), held - kBurstKib / 2);
}

}  // namespace
}  // namespace tavrin
