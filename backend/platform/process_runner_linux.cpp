#include "platform/process_runner_system.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace tavrin::process_system {

void close_unnamed_descriptors(posix_spawn_file_actions_t& actions, short&) {
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
}

// glibc has no wrapper for pidfd_open before version 2.36.
int open_exit_notifier(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace tavrin::process_system
