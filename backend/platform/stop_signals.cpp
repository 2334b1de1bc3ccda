/*
 * Turns SIGINT and SIGTERM into a byte on a pipe that a watcher thread blocks on, so the stop
 * function runs outside the handler. The destructor ends the same thread with a different byte.
 */
#include "platform/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/close_on_exec_pipe.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

// One watcher per process: the handler can reach only static state.
int signal_pipe[2] = {-1, -1};
constexpr char kStopByte = 's';
constexpr char kQuitByte = 'q';

void on_stop_signal(int) {
  // write may change errno, which the interrupted code could be about to read.
  const int saved_errno = errno;
  [[maybe_unused]] const ssize_t ignored = ::write(signal_pipe[1], &kStopByte, 1);
  errno = saved_errno;
}

void set_handler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

StopSignals::StopSignals(std::function<void()> stop) {
  if (open_close_on_exec_pipe(signal_pipe) != 0) {
    throw AppError(std::string("Could not watch for stop signals: ") + std::strerror(errno));
  }
  watcher_ = std::thread([stop = std::move(stop)] {
    char byte = 0;
    while (true) {
      const ssize_t count = ::read(signal_pipe[0], &byte, 1);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0 || byte == kQuitByte) return;
      stop();
      return;
    }
  });
  // Installed last, because the handler needs the pipe to be open.
  set_handler(on_stop_signal);
}

StopSignals::~StopSignals() {
  set_handler(SIG_DFL);
  // If the watcher has already returned after a stop, this byte stays unread and the join ends at
  // once.
  [[maybe_unused]] const ssize_t ignored = ::write(signal_pipe[1], &kQuitByte, 1);
  watcher_.join();
  ::close(signal_pipe[0]);
  ::close(signal_pipe[1]);
  signal_pipe[0] = signal_pipe[1] = -1;
}

}  // namespace tavrin
