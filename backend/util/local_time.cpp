#include "util/local_time.h"

#include <ctime>

namespace tavrin {

std::string format_local_time(std::chrono::system_clock::time_point instant, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[128];
  const std::size_t length = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, length);
}

}  // namespace tavrin
