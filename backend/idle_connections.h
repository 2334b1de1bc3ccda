// Kept-alive connections of the local API between two requests. They hold no worker: one thread
// waits on all of them and hands a connection back only once a whole request head has arrived, so
// clients idling on their connections, or sending a request byte by byte, never keep a worker from
// the client that has something to ask. A connection that stays idle too long is closed, and the
// longest-waiting one when too many wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {

// An accepted connection, the bytes read from it ahead of the request being parsed, and how many
// requests it has carried. Closed when destroyed.
struct Connection {
  explicit Connection(int socket) : socket(socket) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // True once `received` holds a request's whole head (or as much as a head may be), so that
  // parsing it cannot wait on the client.
  bool has_request_head() const;
  // Adds to `received` what the client has sent, without waiting; false when the client has
  // closed the connection or it failed.
  bool receive_sent();

  const int socket;
  std::string received;
  std::size_t requests_served = 0;
};

class IdleConnections {
 public:
  using ReadyHandler = std::function<void(std::shared_ptr<Connection>)>;

  // `on_ready` runs on the waiting thread with each connection whose request head has arrived.
  IdleConnections(ReadyHandler on_ready, std::chrono::milliseconds idle_limit,
                  std::size_t max_waiting);
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // Waits for the connection's next request; closes it at once after stop().
  void park(std::shared_ptr<Connection> connection);

  // Closes every waiting connection and ends the waiting thread.
  void stop();

 private:
  struct Waiting {
    std::shared_ptr<Connection> connection;
    std::chrono::steady_clock::time_point deadline;
  };

  void wait_for_requests();
  // Takes the connections parked since the last round; false once stopping.
  bool take_arrivals(std::vector<Waiting>& waiting);
  void wake();

  const ReadyHandler on_ready_;
  const std::chrono::milliseconds idle_limit_;
  const std::size_t max_waiting_;
  int wake_pipe_[2] = {-1, -1};  // written to when a connection is parked or on stop

  std::mutex mutex_;  // guards arrivals_ and stopping_
  std::vector<std::shared_ptr<Connection>> arrivals_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tavrin
