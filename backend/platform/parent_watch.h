// The watch on the desktop app that started the backend: when that process is gone, the backend
// ends at once, so a crashed desktop app never leaves a service holding the port.
#pragma once

#include <cstdint>
#include <optional>

namespace tavrin {

inline constexpr double PARENT_PROCESS_CHECK_SECONDS = 0.5;

// Asks with the null signal. Only "no such process" means gone: success and "permission denied"
// (a process of another user) mean alive, and an id of 1 or less always counts as alive.
bool parent_process_is_running(std::int64_t pid);

// Without an id, or with one of 1 or less, does nothing. Otherwise starts the thread
// "tavrin-parent-monitor", which checks the process every PARENT_PROCESS_CHECK_SECONDS and ends
// the whole process with exit status 0, without any stop hook, as soon as it is gone.
void start_parent_process_monitor(std::optional<std::int64_t> pid);

}  // namespace tavrin
