#include "platform/socket_send.h"

#include <sys/socket.h>

namespace tavrin {

// macOS has no per-call flag: the option is set on the socket, again on every call since the
// caller may hand any socket; setting it twice is harmless.
ssize_t send_without_signal(int socket, const char* data, std::size_t size) {
  const int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
  return ::send(socket, data, size, 0);
}

}  // namespace tavrin
