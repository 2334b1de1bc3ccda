#include "util/local_time.h"

#include <date/tz.h>

#include "platform/time_zone.h"

namespace tavrin {

std::string format_local_time(std::chrono::system_clock::time_point instant, const char* format) {
  const auto local = local_time_zone().to_local(std::chrono::floor<std::chrono::seconds>(instant));
  return date::format(format, local);
}

}  // namespace tavrin
