/*
 * Reads the per-event wait from a text setting, and records one JSON line for each run's tally in
 * a log below the home directory. The setting is parsed strictly and a failed append throws, so
 * neither problem passes silently.
 */
#include "apple_event_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "mac_state.h"

namespace macsim {

std::chrono::milliseconds apple_event_cost(const char* setting) {
  const std::string_view text = setting ? setting : "";
  if (text.empty()) return std::chrono::milliseconds(0);
  long long milliseconds = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
  // Comparing stop with the end rejects trailing text: "2.5" stops at the point and "10ms" at the
  // m. A number too large for long long sets error instead.
  if (error != std::errc() || stop != text.data() + text.size() || milliseconds < 0) {
    throw std::invalid_argument("MACSIM_APPLE_EVENT_MS is not a whole number of milliseconds: \"" +
                                std::string(text) + "\"");
  }
  return std::chrono::milliseconds(milliseconds);
}

void append_apple_event_report(const std::filesystem::path& home, const AppleEventTally& tally,
                               std::chrono::milliseconds elapsed) {
  // dump() without an indent stays on one line and escapes newlines inside the script text, so the
  // only raw newline is the one added here.
  const std::string line = nlohmann::ordered_json{{"script", tally.script},
                                                  {"apple_events", tally.apple_events},
                                                  {"elapsed_ms", elapsed.count()}}
                               .dump() +
                           "\n";
  const std::filesystem::path file = apple_event_log(home);
  std::filesystem::create_directories(file.parent_path());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
  const ssize_t written = ::write(fd, line.data(), line.size());
  // Saved before close, which may overwrite errno.
  const int write_error = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(line.size())) {
    // A short write sets no errno, so EIO stands in for it.
    throw std::system_error(written < 0 ? write_error : EIO, std::generic_category(),
                            "cannot append to " + file.string());
  }
}

}  // namespace macsim
