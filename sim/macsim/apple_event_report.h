// What Apple events cost on the simulated Mac: the wait charged for each (MACSIM_APPLE_EVENT_MS)
// and the report of the Apple events each osascript run sent, which the tests and the benchmark
// read from $HOME/.macsim/apple-events.jsonl (README.md).
#pragma once

#include <chrono>
#include <filesystem>

#include "osascript_tool.h"

namespace macsim {

// The wait per Apple event that the setting asks for: none when it is unset or empty. Throws
// std::invalid_argument for anything but a whole number of milliseconds, so that a mistyped
// setting is never measured as a free Outlook.
std::chrono::milliseconds apple_event_cost(const char* setting);

// Appends {"script": …, "apple_events": N, "elapsed_ms": T} as one line, in a single write to a
// file opened with O_APPEND, so that the lines of runs at the same time never interleave.
void append_apple_event_report(const std::filesystem::path& home, const AppleEventTally& tally,
                               std::chrono::milliseconds elapsed);

}  // namespace macsim
