// Pipes that no child process inherits: the stop-signal pipe and the pipes that carry a child's
// output. Opening one takes a call that differs between the systems.
#pragma once

namespace tavrin {

// Like pipe(2), with both ends closed on exec: `ends` receives the read end, then the write end.
// Returns 0, or -1 with errno set.
int open_close_on_exec_pipe(int ends[2]);

}  // namespace tavrin
