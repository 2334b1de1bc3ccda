// The local API's HTTP server: the library's request parsing and answering, with its own way of
// holding connections. A worker serves one request and lets the connection go; between requests a
// kept-alive connection waits in IdleConnections, holding no worker. The pool therefore stays
// small however many clients keep connections open, and a worker is only ever busy with work.
// Answers are sent uncompressed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <httplib.h>

#include "idle_connections.h"
#include "worker_pool.h"

namespace tavrin {

struct HttpServerLimits {
  std::size_t resident_workers = 4;
  // Beyond this many requests being answered at once, requests wait for a worker.
  std::size_t max_workers = 16;
  std::chrono::milliseconds worker_idle_limit{30'000};
  // How long a kept-alive connection may wait for its next request, or for the rest of a head.
  // Short: the interface polls every few seconds and reconnecting costs little on this machine.
  std::chrono::seconds keep_alive{1};
  std::size_t max_idle_connections = 128;
  // The library's default of 5 makes a polling client connect anew every fifth request.
  std::size_t requests_per_connection = 100;
};

class HttpServer final : public httplib::Server {
 public:
  explicit HttpServer(const HttpServerLimits& limits = {});
  ~HttpServer() override;

 private:
  class AcceptedConnections;

  // Called by the library on its accepting thread for each accepted connection.
  bool process_and_close_socket(socket_t socket) override;
  void serve_request(std::shared_ptr<Connection> connection);
  // True when the connection stays open for another request.
  bool answer_next_request(Connection& connection);
  // Serves the connection's next request now when it has arrived, or waits for it.
  void hand_back(std::shared_ptr<Connection> connection);
  void submit(std::shared_ptr<Connection> connection);

  const HttpServerLimits limits_;
  WorkerPool pool_;
  IdleConnections idle_;
};

}  // namespace tavrin
