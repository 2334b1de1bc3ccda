/*
 * Passes MSG_NOSIGNAL with each send, so the socket's own options stay untouched.
 */
#include "platform/socket_send.h"

#include <sys/socket.h>

namespace tavrin {

ssize_t send_without_signal(int socket, const char* data, std::size_t size) {
  return ::send(socket, data, size, MSG_NOSIGNAL);
}

}  // namespace tavrin
