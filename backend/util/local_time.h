// Local wall time: formatting of instants for log lines and stamps shown to the user, and the
// machine's time zone for the components that compute in local time.
#pragma once

#include <chrono>
#include <string>

namespace date {
class time_zone;
}

namespace tavrin {

// `instant` in the local time zone, formatted with strftime's `format`.
std::string format_local_time(std::chrono::system_clock::time_point instant, const char* format);

// The zone the C library uses for local time: the one TZ names when it names a zone of the
// database, else the system setting (/etc/localtime).
const date::time_zone& local_time_zone();

}  // namespace tavrin
