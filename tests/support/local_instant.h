// Instants given as local wall-clock fields, for tests that feed a clock and check local times.
#pragma once

#include <chrono>

namespace tavrin::test {

// The instant at which the machine's local clock shows the given date and time.
std::chrono::system_clock::time_point local_instant(int year, int month, int day, int hour,
                                                    int minute, int second = 0);

}  // namespace tavrin::test
