/*
 * pipe2 creates both ends with the flag already set, leaving no gap for a fork.
 */
#include "platform/close_on_exec_pipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace tavrin {

int open_close_on_exec_pipe(int ends[2]) { return ::pipe2(ends, O_CLOEXEC); }

}  // namespace tavrin
