#include "platform/parent_watch.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/thread_name.h"

namespace tavrin {

bool parent_process_is_running(std::int64_t pid) {
  if (pid <= 1) return true;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
}

void start_parent_process_monitor(std::optional<std::int64_t> pid) {
  if (!pid || *pid <= 1) return;
  std::thread([parent = *pid] {
    name_current_thread("tavrin-parent-monitor");
    const auto period = std::chrono::duration<double>(PARENT_PROCESS_CHECK_SECONDS);
    while (parent_process_is_running(parent)) std::this_thread::sleep_for(period);
    ::_exit(0);
  }).detach();
}

}  // namespace tavrin
