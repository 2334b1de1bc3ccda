// Waiting for a condition that another process brings about, instead of sleeping a fixed time.
#pragma once

#include <chrono>
#include <thread>

namespace tavrin::test {

// Asks `ready` every 20 ms until it answers true (true) or `timeout` has passed (false).
template <typename Condition>
bool wait_until(Condition ready, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tavrin::test
