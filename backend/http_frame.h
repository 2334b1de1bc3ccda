// The HTTP frame on which every endpoint of the local API runs: a server bound to 127.0.0.1 with a
// pool of worker threads, the request checks applied before routing (CORS for the interface's
// origins, the API token, the catch-all that turns an unexpected error into a logged 500), JSON
// answers and {"detail": ...} errors, and the frame's own endpoints /health, /logs and /logs/path.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tavrin {

class ActivityLog;

inline constexpr int BACKEND_PROTOCOL_VERSION = 4;
inline constexpr int DEFAULT_PORT = 8765;
inline constexpr const char* BIND_ADDRESS = "127.0.0.1";

// What an endpoint sees of a request. The path is already percent-decoded.
struct HttpRequest {
  std::string method;
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> path_params;
  std::multimap<std::string, std::string> query;

  // The value of a "{name}" segment of the route's pattern; empty when the route has none.
  std::string path_param(std::string_view name) const;
  std::optional<std::string> query_value(const std::string& name) const;
};

// An endpoint answers 200 with the JSON it returns, or throws AppError for an error answer.
using HttpHandler = std::function<nlohmann::ordered_json(const HttpRequest&)>;

// JSON text made already, in pieces sent one after the other. The pieces are shared, not copied,
// while they are sent: many clients asking at once for one large answer hold one copy of it.
struct JsonPieces {
  std::vector<std::shared_ptr<const std::string>> pieces;
};
// The text of `object` (an object) with one more member, `name`, last, whose value is the
// ready-made JSON text `value`.
JsonPieces with_last_member(const nlohmann::ordered_json& object, std::string_view name,
                            std::shared_ptr<const std::string> value);
// An endpoint that answers 200 with ready-made JSON text, or throws AppError.
using HttpPiecesHandler = std::function<JsonPieces(const HttpRequest&)>;

class HttpFrame {
 public:
  // Every request must name the service's own address in Host (/health excepted), come from no
  // origin or an allowed one, and send a body only as JSON. `token`: when set, every request but
  // GET /health must carry it in x-tavrin-token.
  HttpFrame(ActivityLog& activity_log, std::optional<std::string> token);
  ~HttpFrame();
  HttpFrame(const HttpFrame&) = delete;
  HttpFrame& operator=(const HttpFrame&) = delete;

  // Declares an endpoint. In `pattern`, "{name}" matches one path segment and "{name:path}" any
  // text, "/" included, up to the literal text that follows it.
  void add_route(std::string_view method, std::string_view pattern, HttpHandler handler);
  void add_pieces_route(std::string_view method, std::string_view pattern,
                        HttpPiecesHandler handler);

  // Work to do once the port is bound, before serving, and after serving has ended (the
  // scheduler's start and stop).
  void on_start(std::function<void()> hook);
  void on_stop(std::function<void()> hook);

  // Binds 127.0.0.1:`port`, runs the start hooks, serves until stop() and runs the stop hooks.
  // Returns the exit status of the service: 0 after a stop, 1 when the port could not be bound
  // (no hook has run then).
  int run(int port);

  // The two halves of run() without the hooks. bind() returns the bound port (port 0 takes a free
  // one) or nothing when the port cannot be bound; serve() blocks until stop().
  std::optional<int> bind(int port);
  void serve();

  // Stops accepting connections and lets requests in progress finish; serve() then returns.
  // Safe from any thread and at any time, also before serve() has begun.
  void stop();

 private:
  struct Route;

  void add_answering_route(std::string_view method, std::string_view pattern,
                           std::function<void(const HttpRequest&, httplib::Response&)> answer);

  // The request checks, then the endpoint.
  void handle(const httplib::Request& request, httplib::Response& response) const;
  // True when a request check has answered the request itself.
  bool answered_by_request_checks(const httplib::Request& request,
                                  httplib::Response& response) const;
  void dispatch(const httplib::Request& request, httplib::Response& response) const;
  void answer_error(const std::exception& error, const HttpRequest& request,
                    httplib::Response& response) const;

  ActivityLog& activity_log_;
  std::optional<std::string> token_;
  std::vector<Route> routes_;
  std::vector<std::function<void()>> start_hooks_;
  std::vector<std::function<void()>> stop_hooks_;
  std::unique_ptr<httplib::Server> server_;
  int listen_socket_ = -1;  // the server's socket, known once bound

  std::mutex serve_mutex_;  // guards stop_requested_ and serving_
  std::condition_variable serve_state_changed_;
  bool stop_requested_ = false;
  bool serving_ = false;
};

// A request body read as JSON; a discarded value when it is not JSON. Throws a 422 AppError when
// arrays and objects nest more than 64 levels deep.
nlohmann::ordered_json parse_json_body(std::string_view body);

// {"ok": true, "protocol_version": 4}
nlohmann::ordered_json health_status();

// GET /health, GET /logs/path and GET /logs.
void add_frame_endpoints(HttpFrame& frame, ActivityLog& activity_log);

}  // namespace tavrin
