#include "http_frame.h"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <regex>

#include <httplib.h>

#include "http_server.h"
#include "log_utils.h"
#include "paths.h"
#include "util/app_error.h"
#include "util/strings.h"

namespace tavrin {
namespace {

constexpr std::array<std::string_view, 3> kAllowedOrigins = {
    "tavrin://localhost",     // the desktop app's embedded interface
    "http://localhost:1420",  // the interface's development server
    "http://127.0.0.1:1420",
};
constexpr const char* kAllowedMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
constexpr const char* kTokenHeader = "x-tavrin-token";
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
// Writing a value out again (into an error text, an answer, a file) recurses once per level.
constexpr int kMaxBodyNesting = 64;

bool is_allowed_origin(std::string_view origin) {
  return std::find(kAllowedOrigins.begin(), kAllowedOrigins.end(), origin) != kAllowedOrigins.end();
}

// A page that points its own host name at 127.0.0.1 reaches the service as a same-origin page,
// which the browser lets read every answer; its Host header still carries the page's name.
bool is_own_host(const httplib::Request& request) {
  if (request.get_header_value_count("Host") != 1) return false;
  const std::string port = ":" + std::to_string(request.local_port);
  const std::string host = ascii_lower(request.get_header_value("Host"));
  return host == "127.0.0.1" + port || host == "localhost" + port;
}

// Content-Length or Transfer-Encoding announce a body; without either a request has none.
bool has_framed_body(const httplib::Request& request) {
  return request.has_header("Content-Length") || request.has_header("Transfer-Encoding");
}

bool has_body(const httplib::Request& request) {
  return request.has_header("Transfer-Encoding") ||
         request.get_header_value<std::uint64_t>("Content-Length") > 0;
}

// A form or a text/plain POST needs no preflight, so a page anywhere could send one: only JSON
// bodies are read.
bool is_json_media_type(const std::string& content_type) {
  const std::string_view media_type =
      trim(std::string_view(content_type).substr(0, content_type.find(';')));
  return ascii_lower(media_type) == "application/json";
}

bool is_preflight(const httplib::Request& request) {
  return request.method == "OPTIONS" && request.has_header("Access-Control-Request-Method") &&
         request.has_header("Origin");
}

// For a request from an allowed origin.
void allow_origin(const httplib::Request& request, httplib::Response& response) {
  response.set_header("Access-Control-Allow-Origin", request.get_header_value("Origin"));
  response.set_header("Access-Control-Allow-Credentials", "true");
  response.set_header("Vary", "Origin");
}

// Every method and every request header, for a preflight from an allowed origin.
void answer_preflight(const httplib::Request& request, httplib::Response& response) {
  allow_origin(request, response);
  response.set_header("Access-Control-Allow-Methods", kAllowedMethods);
  const std::string requested_headers = request.get_header_value("Access-Control-Request-Headers");
  if (!requested_headers.empty()) {
    response.set_header("Access-Control-Allow-Headers", requested_headers);
  }
  response.set_header("Access-Control-Max-Age", "600");
  response.status = 200;
  response.set_content("OK", "text/plain");
}

bool tokens_match(const std::string& given, const std::string& expected) {
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void answer_json(httplib::Response& response, int status, const nlohmann::ordered_json& body) {
  response.status = status;
  response.set_content(json_text(body), "application/json");
}

// Written from the shared pieces as the connection takes them, never copied into the answer.
void answer_pieces(httplib::Response& response, JsonPieces text) {
  std::size_t length = 0;
  for (const auto& piece : text.pieces) length += piece->size();
  response.status = 200;
  response.set_content_provider(
      length, "application/json",
      [pieces = std::move(text.pieces)](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        for (const auto& piece : pieces) {
          if (offset < piece->size()) {
            return sink.write(piece->data() + offset, piece->size() - offset);
          }
          offset -= piece->size();
        }
        return false;
      });
}

void answer_detail(httplib::Response& response, int status, const std::string& detail) {
  answer_json(response, status, {{"detail", detail}});
}

nlohmann::ordered_json validation_detail(const std::vector<FieldProblem>& problems) {
  auto detail = nlohmann::ordered_json::array();
  for (const FieldProblem& problem : problems) {
    detail.push_back({{"loc", problem.location}, {"msg", problem.message}, {"type", "value_error"}});
  }
  return detail;
}

std::string regex_escaped(std::string_view literal) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(literal), special, R"(\$&)");
}

}  // namespace

JsonPieces with_last_member(const nlohmann::ordered_json& object, std::string_view name,
                            std::shared_ptr<const std::string> value) {
  std::string head = json_text(object);
  head.pop_back();  // its closing brace
  if (head.size() > 1) head += ',';
  head += json_text(std::string(name)) + ':';
  static const auto closing = std::make_shared<const std::string>("}");
  return {{std::make_shared<const std::string>(std::move(head)), std::move(value), closing}};
}

struct HttpFrame::Route {
  std::string method;
  std::regex pattern;
  std::vector<std::string> param_names;
  // The whole path of a pattern without placeholders: compared as text, since a request for the
  // last route would otherwise run every route's expression first.
  std::optional<std::string> literal;
  // Calls the endpoint and writes its 200 answer; an error is left to the caller.
  std::function<void(const HttpRequest&, httplib::Response&)> answer;
};

std::string HttpRequest::path_param(std::string_view name) const {
  for (const auto& [param_name, value] : path_params) {
    if (param_name == name) return value;
  }
  return {};
}

std::optional<std::string> HttpRequest::query_value(const std::string& name) const {
  const auto found = query.find(name);
  if (found == query.end()) return std::nullopt;
  return found->second;
}

HttpFrame::HttpFrame(ActivityLog& activity_log, std::optional<std::string> token)
    : activity_log_(activity_log),
      token_(token && !token->empty() ? std::move(token) : std::nullopt),
      server_(std::make_unique<HttpServer>()) {
  // The library writes an answer's headers and body apart; with Nagle's algorithm the body then
  // waits for the client's delayed acknowledgement, some 40 ms on every request.
  server_->set_tcp_nodelay(true);
  server_->set_payload_max_length(kMaxBodyBytes);
  // The library's default adds SO_REUSEPORT, which would let a second service bind a port that a
  // running one holds and share its connections. Only a quick rebind after an exit is wanted.
  server_->set_socket_options([this](int socket) {
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_socket_ = socket;
  });
  // The library reads a body without framing until the client closes the connection, but such a
  // request has none: it is answered before the library reads. A framed body is read first, also
  // when the request is refused, lest its bytes be taken for the next request on the connection.
  server_->set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        if (has_framed_body(request)) return httplib::Server::HandlerResponse::Unhandled;
        handle(request, response);
        return httplib::Server::HandlerResponse::Handled;
      });
  server_->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& response) {
        // Errors the server finds itself (a request it cannot read) come without a body.
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        answer_detail(response, response.status, "The request could not be read.");
        return httplib::Server::HandlerResponse::Handled;
      }));
  // Routing is ours (404 versus 405, JSON errors): every method reaches one dispatcher.
  const auto dispatcher = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  const std::string any_path = R"([\s\S]*)";
  server_->Get(any_path, dispatcher);
  server_->Post(any_path, dispatcher);
  server_->Put(any_path, dispatcher);
  server_->Patch(any_path, dispatcher);
  server_->Delete(any_path, dispatcher);
  server_->Options(any_path, dispatcher);
}

HttpFrame::~HttpFrame() = default;

void HttpFrame::add_route(std::string_view method, std::string_view pattern, HttpHandler handler) {
  add_answering_route(
      method, pattern,
      [handler = std::move(handler)](const HttpRequest& request, httplib::Response& response) {
        answer_json(response, 200, handler(request));
      });
}

void HttpFrame::add_pieces_route(std::string_view method, std::string_view pattern,
                                 HttpPiecesHandler handler) {
  add_answering_route(
      method, pattern,
      [handler = std::move(handler)](const HttpRequest& request, httplib::Response& response) {
        answer_pieces(response, handler(request));
      });
}

void HttpFrame::add_answering_route(
    std::string_view method, std::string_view pattern,
    std::function<void(const HttpRequest&, httplib::Response&)> answer) {
  static const std::regex placeholder(R"(\{([a-z_]+)(:path)?\})");
  Route route{std::string(method), {}, {}, {}, std::move(answer)};
  std::string expression = "^";
  auto position = pattern.begin();
  for (std::cregex_iterator match(pattern.begin(), pattern.end(), placeholder), end; match != end;
       ++match) {
    expression += regex_escaped(std::string_view(position, (*match)[0].first));
    expression += (*match)[2].matched ? "(.+)" : "([^/]+)";
    route.param_names.push_back((*match)[1].str());
    position = (*match)[0].second;
  }
  expression += regex_escaped(std::string_view(position, pattern.end())) + "$";
  route.pattern = std::regex(expression);
  if (route.param_names.empty()) route.literal = std::string(pattern);
  routes_.push_back(std::move(route));
}

void HttpFrame::on_start(std::function<void()> hook) { start_hooks_.push_back(std::move(hook)); }

void HttpFrame::on_stop(std::function<void()> hook) { stop_hooks_.push_back(std::move(hook)); }

// Host and origin first, whatever the token setting: they keep web pages out. Then CORS (a
// preflight is answered here, without a token), the token, and the body's media type.
bool HttpFrame::answered_by_request_checks(const httplib::Request& request,
                                           httplib::Response& response) const {
  // The desktop app's readiness probe names no port, and /health tells a page nothing.
  if (request.path != "/health" && !is_own_host(request)) {
    answer_detail(response, 403, "Invalid host");
    return true;
  }
  if (request.has_header("Origin") && !is_allowed_origin(request.get_header_value("Origin"))) {
    answer_detail(response, 403, "Requests from this origin are not allowed.");
    return true;
  }
  if (is_preflight(request)) {
    answer_preflight(request, response);
    return true;
  }
  if (request.has_header("Origin")) allow_origin(request, response);
  if (token_ && request.path != "/health" &&
      !tokens_match(request.get_header_value(kTokenHeader), *token_)) {
    answer_detail(response, 401, "Invalid API token");
    return true;
  }
  if (has_body(request) && !is_json_media_type(request.get_header_value("Content-Type"))) {
    answer_detail(response, 415,
                  "The request body must be JSON, sent with the content type application/json.");
    return true;
  }
  return false;
}

void HttpFrame::handle(const httplib::Request& request, httplib::Response& response) const {
  if (!answered_by_request_checks(request, response)) dispatch(request, response);
}

void HttpFrame::dispatch(const httplib::Request& raw, httplib::Response& response) const {
  HttpRequest request{raw.method == "HEAD" ? "GET" : raw.method, raw.path, raw.body, {},
                      {raw.params.begin(), raw.params.end()}};
  bool path_is_known = false;
  for (const Route& route : routes_) {
    std::smatch match;
    if (route.literal ? request.path != *route.literal
                      : !std::regex_match(request.path, match, route.pattern)) {
      continue;
    }
    path_is_known = true;
    if (route.method != request.method) continue;
    for (std::size_t i = 0; i < route.param_names.size(); ++i) {
      request.path_params.emplace_back(route.param_names[i], match[i + 1].str());
    }
    try {
      route.answer(request, response);
    } catch (const std::exception& error) {
      answer_error(error, request, response);
    } catch (...) {
      answer_error(std::runtime_error("unknown error"), request, response);
    }
    return;
  }
  if (path_is_known) {
    answer_detail(response, 405, "Method Not Allowed");
  } else {
    answer_detail(response, 404, "Not Found");
  }
}

void HttpFrame::answer_error(const std::exception& error, const HttpRequest& request,
                             httplib::Response& response) const {
  if (const auto* app_error = dynamic_cast<const AppError*>(&error);
      app_error && !app_error->is_unexpected()) {
    if (app_error->http_status() == 422) {
      answer_json(response, 422, {{"detail", validation_detail(app_error->field_problems())}});
      return;
    }
    // A failure of this machine or of Google stays in the log beside its answer; refusals and
    // Outlook's unavailability (4xx, 503) are the user's to read and act on.
    if (app_error->http_status() == 500 || app_error->http_status() == 502) {
      activity_log_.log_error("Request failed for " + request.method + " " + request.path, &error);
    }
    answer_detail(response, app_error->http_status(), app_error->what());
    return;
  }
  activity_log_.log_error("Unhandled request error for " + request.method + " " + request.path,
                          &error);
  answer_detail(response, 500, "Internal server error");
}

std::optional<int> HttpFrame::bind(int port) {
  if (port == 0) {
    port = server_->bind_to_any_port(BIND_ADDRESS);
    if (port <= 0) return std::nullopt;
  } else if (!server_->bind_to_port(BIND_ADDRESS, port)) {
    return std::nullopt;
  }
  // The library listens with room for 5 waiting connections: a page opening six at once, or many
  // clients connecting together, would have the rest dropped and retried by the system only a
  // second later. Listening again on the bound socket widens the queue.
  ::listen(listen_socket_, SOMAXCONN);
  return port;
}

void HttpFrame::serve() {
  {
    std::lock_guard lock(serve_mutex_);
    if (stop_requested_) return;
    serving_ = true;
  }
  server_->listen_after_bind();
  {
    std::lock_guard lock(serve_mutex_);
    serving_ = false;
  }
  serve_state_changed_.notify_all();
}

void HttpFrame::stop() {
  std::unique_lock lock(serve_mutex_);
  stop_requested_ = true;
  // The server ignores stop() until its accept loop runs, and must be told only once.
  bool told = false;
  while (serving_) {
    if (!told && server_->is_running()) {
      server_->stop();
      told = true;
    }
    serve_state_changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

// Bound first: a service that cannot have the port (another one holds it) must not start the
// scheduler, whose first pass would run the jobs beside the other service's.
int HttpFrame::run(int port) {
  if (!bind(port)) {
    const std::string message =
        "Could not listen on " + std::string(BIND_ADDRESS) + ":" + std::to_string(port);
    activity_log_.log_error(message);
    std::fprintf(stderr, "%s\n", message.c_str());
    return 1;
  }
  for (const auto& hook : start_hooks_) hook();
  serve();
  for (const auto& hook : stop_hooks_) hook();
  return 0;
}

nlohmann::ordered_json parse_json_body(std::string_view body) {
  using Json = nlohmann::ordered_json;
  bool too_deep = false;
  // Depth counts the containers around an element: 0 for the outermost one.
  const auto limit_nesting = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    const bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= kMaxBodyNesting) too_deep = true;
    return !too_deep;  // nothing after the limit is kept
  };
  Json parsed = Json::parse(body, limit_nesting, /*allow_exceptions=*/false);
  if (too_deep) {
    throw AppError::invalid_fields(
        {{{"body"},
          "The request body nests arrays and objects more than " +
              std::to_string(kMaxBodyNesting) + " levels deep."}});
  }
  return parsed;
}

nlohmann::ordered_json health_status() {
  return {{"ok", true}, {"protocol_version", BACKEND_PROTOCOL_VERSION}};
}

void add_frame_endpoints(HttpFrame& frame, ActivityLog& activity_log) {
  frame.add_route("GET", "/health", [](const HttpRequest&) { return health_status(); });
  frame.add_route("GET", "/logs/path", [](const HttpRequest&) {
    return nlohmann::ordered_json{{"path", get_log_path().string()}};
  });
  frame.add_pieces_route("GET", "/logs", [&activity_log](const HttpRequest& request) {
    std::int64_t limit = 200;
    if (const auto text = request.query_value("limit")) {
      const auto parsed = parse_integer(*text);
      if (!parsed) {
        throw AppError::invalid_fields({{{"query", "limit"}, "limit must be an integer."}});
      }
      limit = *parsed;
    }
    return with_last_member(nlohmann::ordered_json::object(), "logs",
                            activity_log.newest_json(limit));
  });
}

}  // namespace tavrin
