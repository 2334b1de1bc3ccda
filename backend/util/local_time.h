// Local wall time: the type of local date-times without zone, and formatting of instants as the
// machine's local wall time for log lines and stamps shown to the user.
#pragma once

#include <chrono>
#include <string>

#include <date/date.h>

namespace tavrin {

// A local date-time without zone, to the microsecond: the bounds of a sync window and of an Outlook
// read.
using LocalTime = date::local_time<std::chrono::microseconds>;

// `instant` as wall time of the machine's zone (local_time_zone), formatted with `format` in
// strftime's notation.
std::string format_local_time(std::chrono::system_clock::time_point instant, const char* format);

}  // namespace tavrin
