#include "util/local_time.h"

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string_view>

#include <date/tz.h>

namespace tavrin {

std::string format_local_time(std::chrono::system_clock::time_point instant, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[128];
  const std::size_t length = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, length);
}

const date::time_zone& local_time_zone() {
  // date's current_zone() reads /etc/localtime only, while localtime_r honours TZ; both must
  // agree on what "local" means.
  if (const char* variable = std::getenv("TZ"); variable != nullptr && *variable != '\0') {
    std::string_view name(variable);
    if (name.starts_with(':')) name.remove_prefix(1);
    try {
      return *date::locate_zone(name);
    } catch (const std::runtime_error&) {
      // A POSIX rule such as "CET-1CEST" names no zone of the database: fall back to the system's.
    }
  }
  return *date::current_zone();
}

}  // namespace tavrin
