#include "idle_connections.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "platform/close_on_exec_pipe.h"
#include "platform/thread_name.h"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;

// More than any request head of this API; a client that sends more without ending its head is
// handed on, and the request parser refuses it.
constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr std::size_t kReadChunk = 4096;

int poll_timeout_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

}  // namespace

Connection::~Connection() {
  ::shutdown(socket, SHUT_RDWR);
  ::close(socket);
}

bool Connection::has_request_head() const {
  return received.find("\r\n\r\n") != std::string::npos ||
         received.find("\n\n") != std::string::npos || received.size() >= kMaxRequestHead;
}

bool Connection::receive_sent() {
  char chunk[kReadChunk];
  const ssize_t count = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
  if (count > 0) {
    received.append(chunk, static_cast<std::size_t>(count));
    return true;
  }
  // Nothing but a closed or failed connection ends here; a spurious wake-up reads nothing.
  return count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

IdleConnections::IdleConnections(ReadyHandler on_ready, std::chrono::milliseconds idle_limit,
                                 std::size_t max_waiting)
    : on_ready_(std::move(on_ready)), idle_limit_(idle_limit), max_waiting_(max_waiting) {
  if (open_close_on_exec_pipe(wake_pipe_) != 0) {
    throw std::runtime_error("Could not open the pipe that wakes the idle connections' thread");
  }
  // A wake-up that finds the pipe full is not needed: one is pending already. The thread empties
  // the pipe without knowing how much it holds.
  for (const int end : wake_pipe_) ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
  thread_ = std::thread([this] { wait_for_requests(); });
}

IdleConnections::~IdleConnections() {
  stop();
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

void IdleConnections::park(std::shared_ptr<Connection> connection) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // the connection closes here
    arrivals_.push_back(std::move(connection));
  }
  wake();
}

void IdleConnections::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

void IdleConnections::wake() {
  const char byte = 0;
  [[maybe_unused]] const auto written = ::write(wake_pipe_[1], &byte, 1);
}

bool IdleConnections::take_arrivals(std::vector<Waiting>& waiting) {
  std::vector<std::shared_ptr<Connection>> arrivals;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    arrivals.swap(arrivals_);
  }
  const auto deadline = Clock::now() + idle_limit_;
  for (auto& connection : arrivals) waiting.push_back({std::move(connection), deadline});
  return true;
}

void IdleConnections::wait_for_requests() {
  name_current_thread("tavrin-idle");
  std::vector<Waiting> waiting;  // oldest first: every connection waits as long as the next
  std::vector<pollfd> polled;
  while (take_arrivals(waiting)) {
    const auto now = Clock::now();
    std::erase_if(waiting, [now](const Waiting& entry) { return entry.deadline <= now; });
    if (waiting.size() > max_waiting_) {
      waiting.erase(waiting.begin(),
                    waiting.begin() + static_cast<std::ptrdiff_t>(waiting.size() - max_waiting_));
    }

    polled.assign(1, pollfd{wake_pipe_[0], POLLIN, 0});
    for (const Waiting& entry : waiting) polled.push_back({entry.connection->socket, POLLIN, 0});
    const int timeout = waiting.empty() ? -1 : poll_timeout_ms(waiting.front().deadline);
    if (::poll(polled.data(), polled.size(), timeout) < 0) continue;  // interrupted

    if (polled[0].revents != 0) {
      char drained[64];
      while (::read(wake_pipe_[0], drained, sizeof drained) > 0) {
      }
    }
    std::size_t kept = 0;
    for (std::size_t index = 0; index < waiting.size(); ++index) {
      Waiting& entry = waiting[index];
      if (polled[index + 1].revents != 0) {
        if (!entry.connection->receive_sent()) continue;  // closed
        if (entry.connection->has_request_head()) {
          on_ready_(std::move(entry.connection));
          continue;
        }
      }
      waiting[kept++] = std::move(entry);
    }
    waiting.resize(kept);
  }
}

}  // namespace tavrin
