// The parts of starting and watching a child process that differ between the systems, one form
// per system beside the runner (process_runner_linux.cpp, process_runner_macos.cpp).
#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace tavrin::process_system {

// Makes the child start with no descriptor open but those the file actions added so far set up.
// Call it after the last of those actions; `flags` are the ones that go to the spawn attributes.
void close_unnamed_descriptors(posix_spawn_file_actions_t& actions, short& flags);

// A descriptor that poll() reports readable once `pid` has ended, or -1 where the system offers
// none; the end of the child's output then stands for its exit.
int open_exit_notifier(pid_t pid);

}  // namespace tavrin::process_system
