// Requests to remote HTTP(S) services (Google's sign-in, token and Calendar endpoints): the seam
// through which tests script answers and inject failures, and its real implementation over libcurl
// with TLS verification always on and time limits that keep a request from hanging a sync.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/app_error.h"

namespace tavrin {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TransportRequest {
  std::string method;  // GET, POST, PUT, PATCH or DELETE
  std::string url;     // absolute, query included
  HeaderList headers;
  std::string body;
};

struct TransportResponse {
  int status = 0;
  HeaderList headers;  // names in lower case
  std::string body;

  // The first header of that name (given in lower case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// One instance serves one thread at a time.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  // Sends the request and returns the answer, whatever its status. Throws AppError (502) when no
  // answer arrives (no connection, TLS failure, a time limit passed); the text names the server
  // but never a header or a body, which can hold secrets.
  virtual TransportResponse send(const TransportRequest& request) = 0;
};

using TransportFactory = std::function<std::unique_ptr<HttpTransport>()>;

// Asked before a request and while it is in flight: true cuts it short (the service is stopping).
using CancelCheck = std::function<bool()>;

// A request cut short by its transport's CancelCheck. The server may have read it and may still
// carry it out: its outcome is unknown, as when an answer is lost.
class RequestCancelled : public AppError {
 public:
  explicit RequestCancelled(const std::string& origin);
};

struct TransportLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  // The whole exchange; a listing page of 2500 events fits easily.
  std::chrono::milliseconds total{std::chrono::seconds(60)};
};

// One libcurl handle, reused so that consecutive requests share a connection. Redirects are not
// followed, only http and https are spoken, proxies are never used for loopback addresses. With a
// CancelCheck, a request is not sent once it answers true, and one in flight ends within about a
// second of that (libcurl asks it about once a second also while it waits for an answer).
class CurlHttpTransport final : public HttpTransport {
 public:
  explicit CurlHttpTransport(TransportLimits limits = {}, CancelCheck cancelled = {});
  ~CurlHttpTransport() override;
  CurlHttpTransport(const CurlHttpTransport&) = delete;
  CurlHttpTransport& operator=(const CurlHttpTransport&) = delete;

  TransportResponse send(const TransportRequest& request) override;

 private:
  TransportLimits limits_;
  CancelCheck cancelled_;
  void* handle_;  // CURL*
};

// libcurl's global set-up, which is not thread-safe and must happen before any handle exists:
// every user of libcurl calls this first. Throws AppError when it fails.
void initialise_curl_once();

// Makes a CurlHttpTransport with the default limits.
std::unique_ptr<HttpTransport> make_curl_transport();
// Makes CurlHttpTransports with the default limits, each cut short by `cancelled`.
TransportFactory cancellable_curl_transports(CancelCheck cancelled);

}  // namespace tavrin
