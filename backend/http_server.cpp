#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/socket_send.h"

namespace tavrin {
namespace {

constexpr std::size_t kReadChunk = 4096;
// Writes up to this size in all wait to leave together: an answer's head and a small body then
// cross the loopback as one segment, where each send costs about as much as making the answer.
constexpr std::size_t kWriteCoalescing = 16 * 1024;

bool wait_for(int socket, short events, std::chrono::microseconds timeout) {
  pollfd entry{socket, events, 0};
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(milliseconds));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

void address_text(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  } else {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  }
  ip = text;
}

// The library's view of a connection for one request: reads start with the bytes read ahead, and
// what is read beyond the request stays with the connection for the next one. Writes are held
// until they outgrow kWriteCoalescing or the answer is complete (flush()).
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& connection, std::chrono::microseconds read_timeout,
                   std::chrono::microseconds write_timeout)
      : connection_(connection), read_timeout_(read_timeout), write_timeout_(write_timeout) {}
  // The library reads a request's head a byte at a time: what it has read goes only now, at once.
  ~ConnectionStream() override { connection_.received.erase(0, consumed_); }
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  bool is_readable() const override {
    return unread() > 0 || wait_for(connection_.socket, POLLIN, read_timeout_);
  }
  bool is_writable() const override {
    return wait_for(connection_.socket, POLLOUT, write_timeout_);
  }

  ssize_t read(char* data, size_t size) override {
    // A client may wait for what was written before it sends more ("100 Continue").
    if (!flush()) return -1;
    if (unread() == 0 && !read_ahead()) return -1;
    if (unread() == 0) return 0;  // the client closed the connection
    const std::size_t count = std::min(size, unread());
    std::memcpy(data, connection_.received.data() + consumed_, count);
    consumed_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* data, size_t size) override {
    if (held_.size() + size > kWriteCoalescing && !flush()) return -1;
    if (size > kWriteCoalescing) return send_now(data, size);
    held_.append(data, size);
    return static_cast<ssize_t>(size);
  }

  // Sends every held write; false when the client cannot take them.
  bool flush() {
    for (std::size_t sent = 0; sent < held_.size();) {
      const ssize_t count = send_now(held_.data() + sent, held_.size() - sent);
      if (count < 0) return false;
      sent += static_cast<std::size_t>(count);
    }
    held_.clear();
    return true;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(connection_.socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      address_text(address, ip, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(connection_.socket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      address_text(address, ip, port);
    }
  }
  socket_t socket() const override { return connection_.socket; }

 private:
  std::size_t unread() const { return connection_.received.size() - consumed_; }

  // Reads what the client has sent into the connection's buffer, at most the read timeout's
  // wait; false on a timeout or an error. Nothing read means the client closed the connection.
  bool read_ahead() {
    if (!wait_for(connection_.socket, POLLIN, read_timeout_)) return false;
    char chunk[kReadChunk];
    ssize_t count = 0;
    do {
      count = ::recv(connection_.socket, chunk, sizeof chunk, 0);
    } while (count < 0 && errno == EINTR);
    if (count < 0) return false;
    connection_.received.append(chunk, static_cast<std::size_t>(count));
    return true;
  }

  ssize_t send_now(const char* data, std::size_t size) const {
    if (!is_writable()) return -1;
    return send_without_signal(connection_.socket, data, size);
  }

  Connection& connection_;
  const std::chrono::microseconds read_timeout_;
  const std::chrono::microseconds write_timeout_;
  std::size_t consumed_ = 0;  // of connection_.received
  std::string held_;
};

// Answers to this machine are never compressed: the library would compress every answer for a
// client that accepts it (browsers and its own client do), spending CPU and memory per request
// to save bytes that cross the loopback at no cost.
void forget_accepted_encodings(httplib::Request& request) {
  request.headers.erase("Accept-Encoding");
}

}  // namespace

// The library asks for a fresh queue on each listen, hands it each accepted connection, and shuts
// it down once accepting has ended: waiting connections are closed then, and requests in progress
// are answered. Taking a connection costs one look at what the client has sent, so the accepting
// thread does it itself: a worker only ever gets a connection with a request to serve, and a burst
// of new clients makes the pool neither grow nor queue for connections that have not yet asked.
class HttpServer::AcceptedConnections final : public httplib::TaskQueue {
 public:
  explicit AcceptedConnections(HttpServer& server) : server_(server) {}
  void enqueue(std::function<void()> take_connection) override { take_connection(); }
  void shutdown() override {
    server_.idle_.stop();
    server_.pool_.shutdown();
  }

 private:
  HttpServer& server_;
};

HttpServer::HttpServer(const HttpServerLimits& limits)
    : limits_(limits),
      pool_(limits.resident_workers, limits.max_workers, limits.worker_idle_limit),
      idle_([this](std::shared_ptr<Connection> connection) { submit(std::move(connection)); },
            limits.keep_alive, limits.max_idle_connections) {
  new_task_queue = [this] { return new AcceptedConnections(*this); };
  // Told to clients in each answer's Keep-Alive header.
  set_keep_alive_timeout(limits.keep_alive.count());
  set_keep_alive_max_count(limits.requests_per_connection);
}

HttpServer::~HttpServer() {
  idle_.stop();
  pool_.shutdown();
}

bool HttpServer::process_and_close_socket(socket_t socket) {
  auto connection = std::make_shared<Connection>(socket);
  // A client sends its request as soon as it has connected: by the time a crowd of them has
  // been accepted, most requests have arrived.
  if (connection->receive_sent()) hand_back(std::move(connection));
  return true;
}

void HttpServer::serve_request(std::shared_ptr<Connection> connection) {
  if (answer_next_request(*connection)) hand_back(std::move(connection));
  // otherwise the connection closes with its last owner
}

bool HttpServer::answer_next_request(Connection& connection) {
  ConnectionStream stream(
      connection,
      std::chrono::seconds(read_timeout_sec_) + std::chrono::microseconds(read_timeout_usec_),
      std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_));
  const bool last = ++connection.requests_served >= limits_.requests_per_connection;
  bool closed_by_request = false;
  const bool answered = process_request(stream, last, closed_by_request, forget_accepted_encodings);
  return stream.flush() && answered && !last && !closed_by_request;
}

void HttpServer::hand_back(std::shared_ptr<Connection> connection) {
  if (connection->has_request_head()) {
    submit(std::move(connection));
  } else {
    idle_.park(std::move(connection));
  }
}

void HttpServer::submit(std::shared_ptr<Connection> connection) {
  pool_.submit([this, connection] { serve_request(connection); });
}

}  // namespace tavrin
