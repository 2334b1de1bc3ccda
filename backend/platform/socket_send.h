// Writing to a connection whose client may have gone: the write must fail with EPIPE rather than
// raise SIGPIPE, which would end the process. The two systems say so differently.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tavrin {

// Like send(2) with no flags, but never raises SIGPIPE.
ssize_t send_without_signal(int socket, const char* data, std::size_t size);

}  // namespace tavrin
