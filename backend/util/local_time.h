// Formatting of instants as the machine's local wall time, for log lines and stamps shown to the
// user.
#pragma once

#include <chrono>
#include <string>

namespace tavrin {

// `instant` in the local time zone, formatted with strftime's `format`.
std::string format_local_time(std::chrono::system_clock::time_point instant, const char* format);

}  // namespace tavrin
