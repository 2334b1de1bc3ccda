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

// "YYYY-MM-DDTHH:MM:SS" and "YYYY-MM-DD" (as date's "%FT%T" and "%F") of a wall time of a year
// 0 to 9999, written without streams: a sync writes several for every event.
std::string iso_wall_time(date::local_seconds time);
std::string iso_wall_date(date::local_days day);

}  // namespace tavrin
