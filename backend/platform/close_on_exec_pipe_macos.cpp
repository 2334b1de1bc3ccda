#include "platform/close_on_exec_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin {

// The flag can only be set once the pipe exists. A child that another thread starts in between
// still gets neither end: every child is spawned with POSIX_SPAWN_CLOEXEC_DEFAULT
// (process_runner_macos.cpp), which closes whatever its file actions do not name.
int open_close_on_exec_pipe(int ends[2]) {
  if (::pipe(ends) != 0) return -1;
  if (::fcntl(ends[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) == 0) {
    return 0;
  }
  const int error = errno;
  ::close(ends[0]);
  ::close(ends[1]);
  errno = error;
  return -1;
}

}  // namespace tavrin
