#include "platform/process_runner_system.h"

#include <unistd.h>

#include <initializer_list>

namespace tavrin::process_system {

// With POSIX_SPAWN_CLOEXEC_DEFAULT only descriptors that a file action creates or marks for
// inheritance reach the child. A detached child keeps the backend's own standard output through a
// dup2 onto itself, which need not count as creating it, so the three are marked as well.
void close_unnamed_descriptors(posix_spawn_file_actions_t& actions, short& flags) {
  for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addinherit_np(&actions, standard);
  }
  flags = static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
}

// macOS has no descriptor for a process.
int open_exit_notifier(pid_t) { return -1; }

}  // namespace tavrin::process_system
