// Where the simulated Mac keeps its state in a simulated home, shared by macsim (which answers
// from it) and make-sim-home (which writes it), and how tools read and change it. The layout is in
// README.md.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace macsim {

inline constexpr const char* kOutlookProcessName = "Microsoft Outlook";
inline constexpr std::int64_t kOutlookPid = 4711;

inline std::filesystem::path state_file(const std::filesystem::path& home) {
  return home / ".macsim" / "state.json";
}

inline std::filesystem::path current_home() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

// Notifications posted with `display notification`, one JSON object a line.
inline std::filesystem::path notification_log(const std::filesystem::path& home) {
  return home / ".macsim" / "notifications.jsonl";
}

// The Apple events of each osascript run that addressed Outlook, one JSON object a line.
inline std::filesystem::path apple_event_log(const std::filesystem::path& home) {
  return home / ".macsim" / "apple-events.jsonl";
}

// An unreadable state is a broken simulated home, never an empty Mac.
struct BrokenState : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The state; an empty object when the file does not exist. Throws BrokenState when it is not JSON.
nlohmann::json read_state(const std::filesystem::path& home);
// The same without `classic_outlook`, for the tools that never look at Outlook's calendars: on a
// Mac their answers take no longer for a fuller calendar, so neither must the stand-in's.
nlohmann::json read_state_without_calendars(const std::filesystem::path& home);

// Reads the state, lets `change` edit it and writes it back (replacing the file atomically), all
// under an exclusive lock beside the state, so that tools run at the same time never lose each
// other's changes. `change` may also write files of its own under the lock.
void update_state(const std::filesystem::path& home, const std::function<void(nlohmann::json&)>& change);

// Whether the Outlook application lies in one of its two places.
bool outlook_installed(const std::filesystem::path& home);

// Whether a process named "Microsoft Outlook" runs on the simulated Mac.
bool outlook_running(const nlohmann::json& state);
// Starts Outlook's process unless it runs.
void start_outlook(nlohmann::json& state);

}  // namespace macsim
