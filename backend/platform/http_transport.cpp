/*
 * Sends requests over one libcurl handle and gathers each answer in a TransportResponse. The
 * constructor sets what all requests share, send sets what varies, and the callbacks fill the
 * response while curl_easy_perform runs. The handle holds bare pointers to the body, header list,
 * response and error buffer, so these must live until the transfer ends. An HTTP error status is
 * returned as an ordinary answer; only a transfer that fails or is cancelled throws.
 */
#include "platform/http_transport.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "util/app_error.h"
#include "util/strings.h"

namespace tavrin {
namespace {

// "https://host:port" of a URL: enough to say where a request went without its path or query.
std::string origin_of(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  return url.substr(0, url.find_first_of("/?#", scheme_end + 3));
}

// Called once per chunk, so it appends; the data has no terminating NUL. Returning any other
// number than the bytes received would make libcurl fail the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<TransportResponse*>(target)->body.append(data, size * count);
  return size * count;
}

std::size_t append_header(char* data, std::size_t size, std::size_t count, void* target) {
  auto& response = *static_cast<TransportResponse*>(target);
  const std::string_view line(data, size * count);
  // A new status line (after "100 Continue") starts the headers afresh.
  if (line.starts_with("HTTP/")) response.headers.clear();
  // Splits at the first colon, so a value such as a URL keeps its own. The blank line that ends
  // the headers has no colon and is skipped. Names are lowered because TransportResponse::header
  // compares them exactly.
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    response.headers.emplace_back(ascii_lower(line.substr(0, colon)),
                                  std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

// libcurl's transfer-info callback: non-zero ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int end_if_cancelled(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const CancelCheck*>(cancelled))() ? 1 : 0;
}

struct HeaderSlist {
  curl_slist* list = nullptr;
  ~HeaderSlist() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list intact; `list` still holds
    // it, so the destructor frees it after the throw.
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) throw AppError("Out of memory while preparing an HTTPS request.");
    list = grown;
  }
};

// The handle keeps its options from one request to the next, so each request states its method
// whole: no custom verb or body of the one before may stay.
void set_method_and_body(CURL* curl, const TransportRequest& request) {
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  // A DELETE without a body is set up as a GET, which sends no body, and gets its verb below.
  // HTTPGET also undoes the POST set-up of an earlier request.
  if (request.method == "GET" || (request.method == "DELETE" && request.body.empty())) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    // The explicit size lets a body contain NUL bytes. POSTFIELDS does not copy the text, so
    // `request` must outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
  }
  // GET and POST already follow from the options above. A PUT, for instance, is set up as a POST
  // and only its verb is replaced.
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// What every request of the handle shares, set once: a reset and some twenty options per request
// cost more CPU than the rest of a request to a nearby server.
void set_common_options(CURL* curl, const TransportLimits& limits) {
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 makes libcurl check that the certificate was issued for the host in the URL.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // time limits without signals: several threads
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append_header);
}

}  // namespace

void initialise_curl_once() {
  static std::once_flag once;
  // If the set-up throws, call_once leaves the flag unset and the next caller tries again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw AppError("Could not initialise the HTTPS client.");
    }
  });
}

RequestCancelled::RequestCancelled(const std::string& origin)
    : AppError("The request to " + origin + " was cancelled.", 502) {}

std::optional<std::string> TransportResponse::header(std::string_view name) const {
  for (const auto& [header_name, value] : headers) {
    if (header_name == name) return value;
  }
  return std::nullopt;
}

CurlHttpTransport::CurlHttpTransport(TransportLimits limits, CancelCheck cancelled)
    : limits_(limits), cancelled_(std::move(cancelled)) {
  initialise_curl_once();
  handle_ = curl_easy_init();
  if (!handle_) throw AppError("Could not initialise the HTTPS client.");
  CURL* curl = static_cast<CURL*>(handle_);
  set_common_options(curl, limits_);
  if (cancelled_) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, end_if_cancelled);
    // The handle keeps the address of this member, which therefore must not move; the class cannot
    // be copied.
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &cancelled_);
    // libcurl calls the transfer-info callback only while progress reporting is on, and it is off
    // by default.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
}

CurlHttpTransport::~CurlHttpTransport() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

TransportResponse CurlHttpTransport::send(const TransportRequest& request) {
  if (cancelled_ && cancelled_()) throw RequestCancelled(origin_of(request.url));
  CURL* curl = static_cast<CURL*>(handle_);
  TransportResponse response;
  char error_text[CURL_ERROR_SIZE] = {};
  HeaderSlist headers;
  for (const auto& [name, value] : request.headers) headers.add(name + ": " + value);
  headers.add("Expect:");  // no 100-continue round trip before bodies

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  set_method_and_body(curl, request);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);

  const CURLcode result = curl_easy_perform(curl);
  // The handle outlives `error_text`, so the pointer is taken back before the buffer goes out of
  // scope.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  // Has to come before the general check, which would report a cancellation as an unreachable
  // server.
  if (result == CURLE_ABORTED_BY_CALLBACK) throw RequestCancelled(origin_of(request.url));
  if (result != CURLE_OK) {
    const std::string detail = error_text[0] ? error_text : curl_easy_strerror(result);
    throw AppError::bad_gateway("Could not reach " + origin_of(request.url) + ": " + detail);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

std::unique_ptr<HttpTransport> make_curl_transport() {
  return std::make_unique<CurlHttpTransport>();
}

TransportFactory cancellable_curl_transports(CancelCheck cancelled) {
  return [cancelled = std::move(cancelled)]() -> std::unique_ptr<HttpTransport> {
    // The check is copied, not moved, because the factory can be called many times and each
    // transport keeps its own.
    return std::make_unique<CurlHttpTransport>(TransportLimits{}, cancelled);
  };
}

}  // namespace tavrin
