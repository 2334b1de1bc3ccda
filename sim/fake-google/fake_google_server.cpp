#include "fake_google_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "admin_api.h"
#include "google_errors.h"
#include "oauth_endpoints.h"
#include "util/random.h"

namespace fake_google {
namespace {

using nlohmann::ordered_json;

constexpr int kWorkerThreads = 16;
constexpr time_t kKeepAliveSeconds = 2;
// Google keeps a connection for many requests; the library's default of 5 would make a client
// that writes a calendar connect anew for every fifth event.
constexpr std::size_t kRequestsPerConnection = 1000;
constexpr auto kStartTimeout = std::chrono::seconds{10};

// A fresh client per run, shaped like the ones the Google Cloud Console issues.
OAuthClient fresh_client() {
  std::string number;
  for (const char digit : tavrin::random_hex(6)) number += static_cast<char>('0' + digit % 10);
  return {number + "-" + tavrin::random_hex(16) + ".apps.googleusercontent.com",
          "GOCSPX-" + tavrin::random_hex(14)};
}

bool is_oauth_endpoint(const std::string& path) {
  return path == "/token" || path == "/o/oauth2/token" || path == "/revoke";
}

FakeResponse api_error_answer(const FakeRequest& request, const GoogleApiError& error) {
  FakeResponse response = json_answer(request, api_error_body(error), error.http_status());
  if (error.http_status() == 401) {
    response.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\"");
  }
  if (error.retry_after()) {
    response.headers.emplace_back("Retry-After", std::to_string(error.retry_after()->count()));
  }
  return response;
}

FakeResponse fault_answer(const FakeRequest& request, const Fault& fault) {
  if (is_oauth_endpoint(request.path)) {
    const std::string error = !fault.reason.empty() ? fault.reason
                              : *fault.status >= 500 ? "internal_failure"
                                                     : "invalid_request";
    const OAuthError oauth_error(*fault.status, error,
                                 fault.message.empty() ? "Injected failure" : fault.message);
    return {*fault.status, "application/json; charset=utf-8",
            oauth_error_body(oauth_error).dump(2) + "\n", {}};
  }
  return api_error_answer(request, error_for_status(*fault.status, fault.reason, fault.message));
}

FakeResponse not_found_page() {
  return {404, "text/html; charset=UTF-8",
          "<!DOCTYPE html><html><title>Error 404 (Not Found)</title><p>The requested URL was not "
          "found on this server.</p></html>\n",
          {}};
}

FakeResponse answer_error(const FakeRequest& request, const std::exception& error) {
  if (const auto* api = dynamic_cast<const GoogleApiError*>(&error)) {
    return api_error_answer(request, *api);
  }
  if (const auto* app = dynamic_cast<const tavrin::AppError*>(&error);
      app && app->http_status() != 500) {
    return {app->http_status(), "application/json", ordered_json{{"error", app->what()}}.dump() + "\n", {}};
  }
  if (dynamic_cast<const nlohmann::json::exception*>(&error)) {
    return {400, "application/json", ordered_json{{"error", error.what()}}.dump() + "\n", {}};
  }
  std::fprintf(stderr, "fake-google: %s %s failed: %s\n", request.method.c_str(),
               request.path.c_str(), error.what());
  return api_error_answer(request, error_for_status(500));
}

FakeRequest read_request(const httplib::Request& raw) {
  FakeRequest request;
  request.method = raw.method;
  request.path = raw.path;
  // The server library mixes form bodies into its parameters; the query alone is wanted here.
  if (const auto mark = raw.target.find('?'); mark != std::string::npos) {
    request.query = decode_form(raw.target.substr(mark + 1));
  }
  request.headers.assign(raw.headers.begin(), raw.headers.end());
  request.body = raw.body;
  return request;
}

ordered_json logged_body(const FakeRequest& request) {
  if (request.body.empty()) return nullptr;
  if (request.has_form_body()) return parameters_to_json(decode_form(request.body));
  try {
    return ordered_json::parse(request.body);
  } catch (const ordered_json::parse_error&) {
    return request.body;
  }
}

ordered_json log_entry(const FakeRequest& request) {
  ordered_json headers = ordered_json::object();
  for (const char* name : {"If-Match", "If-None-Match", "Content-Type"}) {
    if (const auto value = request.header(name)) headers[name] = *value;
  }
  return {{"method", request.method},
          {"path", request.path},
          {"query", parameters_to_json(request.query)},
          {"body", logged_body(request)},
          {"headers", headers}};
}

// The log entry of a batch's envelope or call: `batch` tells which batch it came in.
ordered_json batch_entry(const FakeRequest& request, int batch) {
  ordered_json entry = log_entry(request);
  entry["batch"] = batch;
  return entry;
}

FakeResponse handled(const FakeRequest& request, const Route* route) {
  try {
    return route ? route->handler(request) : not_found_page();
  } catch (const std::exception& error) {
    return answer_error(request, error);
  }
}

std::optional<int> port_of(int (*get_name)(int, sockaddr*, socklen_t*), int descriptor) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (get_name(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET) {
    return std::nullopt;
  }
  return ntohs(address.sin_port);
}

// The number a /proc/self/fd entry is named by.
std::optional<int> parse_descriptor(const std::string& name) {
  int descriptor = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), descriptor);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return descriptor;
}

// The socket of the connection a request came on. The library hands its handlers no socket and
// keeps its per-connection entry point private, so the socket is found among the open descriptors
// by the connection's ends (the fake listens on 127.0.0.1 only, so the two ports name it).
std::optional<int> connection_socket(const httplib::Request& raw) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const auto candidate = parse_descriptor(entry.path().filename().string());
    if (candidate && port_of(::getsockname, *candidate) == raw.local_port &&
        port_of(::getpeername, *candidate) == raw.remote_port) {
      return candidate;
    }
  }
  return std::nullopt;
}

// The client sees its connection end before a single byte of the answer: with a linger time of 0
// the library's close resets it, and what the library writes after the shutdown fails with EPIPE
// (main ignores SIGPIPE). The socket stays open for the library to close.
void cut_connection(const httplib::Request& raw) {
  const std::optional<int> socket = connection_socket(raw);
  if (!socket) throw std::runtime_error("the connection to cut was not found");
  const linger reset{1, 0};
  ::setsockopt(*socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::shutdown(*socket, SHUT_RDWR);
}

}  // namespace

FakeGoogleServer::FakeGoogleServer()
    : oauth_(fresh_client()), server_(std::make_unique<httplib::Server>()) {
  add_oauth_routes(routes_, oauth_);
  add_calendar_routes(routes_, oauth_, calendars_, knobs_);
  add_admin_routes(routes_, {oauth_, calendars_, faults_, log_, knobs_, base_url_});

  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server_->set_keep_alive_timeout(kKeepAliveSeconds);
  server_->set_keep_alive_max_count(kRequestsPerConnection);
  // Without it every answer written in two parts waits some 40 ms for a delayed acknowledgement,
  // a stall Google's servers do not have.
  server_->set_tcp_nodelay(true);
  const auto dispatcher = [this](const httplib::Request& raw, httplib::Response& answer) {
    dispatch(raw, answer);
  };
  const std::string any_path = ".*";
  server_->Get(any_path, dispatcher);
  server_->Post(any_path, dispatcher);
  server_->Put(any_path, dispatcher);
  server_->Patch(any_path, dispatcher);
  server_->Delete(any_path, dispatcher);
}

FakeGoogleServer::~FakeGoogleServer() { stop(); }

std::optional<int> FakeGoogleServer::bind(int port) {
  if (port == 0) {
    port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) return std::nullopt;
  } else if (!server_->bind_to_port("127.0.0.1", port)) {
    return std::nullopt;
  }
  base_url_ = "http://127.0.0.1:" + std::to_string(port);
  return port;
}

bool FakeGoogleServer::start() {
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // The library ignores stop() until its accept loop runs: wait for it, so stop() always works.
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void FakeGoogleServer::stop() {
  faults_.stop();
  if (listener_.joinable()) {
    server_->stop();
    listener_.join();
  }
}

FakeResponse FakeGoogleServer::answer_with_faults(const FakeRequest& request, const Route* route,
                                                  const std::optional<Fault>& fault) {
  if (fault) {
    if (!faults_.wait(fault->delay)) return api_error_answer(request, error_for_status(503));
    if (fault->status) return fault_answer(request, *fault);
  }
  return handled(request, route);
}

std::optional<FakeResponse> FakeGoogleServer::answer_google(const FakeRequest& request,
                                                            const Route* route) {
  const RequestLog::EntryId logged = log_.begin(log_entry(request));
  const std::optional<Fault> fault = faults_.take(request.method, request.path, request.body);
  const FakeResponse response = answer_with_faults(request, route, fault);
  const bool drop_answer = fault && fault->drop_answer;
  log_.finish(logged, response.status, drop_answer);
  if (drop_answer) return std::nullopt;
  return response;
}

const Route* FakeGoogleServer::calendar_route(FakeRequest& request) const {
  return request.path.rfind("/calendar/v3/", 0) == 0 ? routes_.match(request) : nullptr;
}

FakeGoogleServer::CallAnswers FakeGoogleServer::answer_calls(std::vector<BatchCall>& calls) {
  CallAnswers answers;
  for (BatchCall& call : calls) {
    const Route* route = calendar_route(call.request);
    const std::optional<Fault> fault =
        faults_.take(call.request.method, call.request.path, call.request.body);
    answers.responses.push_back(answer_with_faults(call.request, route, fault));
    answers.drop_answer = answers.drop_answer || (fault && fault->drop_answer);
  }
  return answers;
}

std::optional<FakeResponse> FakeGoogleServer::answer_batch(const FakeRequest& envelope) {
  const int batch = ++batches_;
  // The calls are logged as entries of their own; the envelope's body would only repeat them.
  const FakeRequest bodiless{envelope.method, envelope.path, envelope.query, envelope.headers,
                             {}, {}};
  const RequestLog::EntryId logged_envelope = log_.begin(batch_entry(bodiless, batch));
  std::vector<BatchCall> calls;
  try {
    calls = read_batch(envelope);
  } catch (const std::exception& error) {
    const FakeResponse refused = answer_error(envelope, error);
    log_.finish(logged_envelope, refused.status, false);
    return refused;
  }

  // Every call is inside the service from the batch's arrival.
  std::vector<RequestLog::EntryId> logged;
  for (const BatchCall& call : calls) {
    logged.push_back(log_.begin(batch_entry(call.request, batch)));
  }
  const CallAnswers answers = answer_calls(calls);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    log_.finish(logged[i], answers.responses[i].status, answers.drop_answer);
  }
  const FakeResponse response = batch_answer(calls, answers.responses);
  log_.finish(logged_envelope, response.status, answers.drop_answer);
  if (answers.drop_answer) return std::nullopt;
  return response;
}

void FakeGoogleServer::dispatch(const httplib::Request& raw, httplib::Response& answer) {
  FakeRequest request = read_request(raw);
  std::optional<FakeResponse> response;
  if (request.method == "POST" && request.path == kBatchPath) {
    response = answer_batch(request);
  } else if (const Route* route = routes_.match(request);
             route ? route->surface == Surface::google : request.path.rfind("/_sim/", 0) != 0) {
    response = answer_google(request, route);
  } else {
    response = handled(request, route);
  }
  if (!response) {
    cut_connection(raw);
    return;
  }

  answer.status = response->status;
  for (const auto& [name, value] : response->headers) answer.set_header(name, value);
  if (!response->body.empty()) answer.set_content(response->body, response->content_type);
}

}  // namespace fake_google
