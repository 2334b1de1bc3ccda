/*
 * Runs one HTTPS GET through libcurl and streams the body to the caller's sink. download_https
 * builds a Transfer, which the header and body callbacks update while curl_easy_perform runs. Only
 * a header block with status 200 and no announced size above the limit sets `started`, and without
 * it no body byte reaches the sink. Errors inside callbacks are stored, and check_outcome throws
 * them or judges curl's result afterwards.
 */
#include "update_download.h"

#include <curl/curl.h>

#include <charconv>
#include <exception>
#include <memory>

#include "platform/http_transport.h"
#include "util/app_error.h"
#include "util/strings.h"

namespace tavrin {
namespace {

// What one transfer has seen so far; the callbacks run inside curl_easy_perform on this thread.
struct Transfer {
  const DownloadSource& source;
  const DownloadLimits& limits;
  const DownloadSink& sink;
  long status = 0;  // of the latest header block: a redirect's, then the final answer's
  std::optional<std::uint64_t> content_length{};
  bool started = false;
  // Counted from the bytes that arrive, so the size limit also holds when no length was announced.
  std::uint64_t received = 0;
  // An error thrown inside a callback; C code must not be unwound, so it is rethrown afterwards.
  std::exception_ptr failure{};
};

AppError status_error(const Transfer& transfer) {
  return AppError::bad_gateway("The update server answered " + std::to_string(transfer.status) +
                               " for " + transfer.source.subject + ".");
}

// Whole MiB, rounded down: 1572864 bytes read "1 MiB", while 1000 stay "1000 bytes".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  return bytes >= kMiB ? std::to_string(bytes / kMiB) + " MiB" : std::to_string(bytes) + " bytes";
}

AppError too_large_error(const Transfer& transfer) {
  return AppError::bad_gateway("The download of " + transfer.source.subject + " is larger than " +
                               size_text(transfer.limits.max_bytes) + "; it was stopped.");
}

AppError cut_off_error(const Transfer& transfer) {
  return AppError::bad_gateway("The download of " + transfer.source.subject +
                               " was cut off before it was complete.");
}

// The whole text must be a number: "", "12a", "-1" and values beyond 64 bits all give nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "HTTP/1.1 200 OK" and "HTTP/2 200": the three digits after the first space.
long parse_status_line(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  // An unreadable status becomes 0, which is never taken for 200.
  return static_cast<long>(parse_unsigned(line.substr(space + 1, 3)).value_or(0));
}

void end_of_headers(Transfer& transfer) {
  // A redirect to follow or an error reported afterwards; or the trailers after a chunked body.
  if (transfer.status != 200 || transfer.started) return;
  // Checked before `started` is set, so the caller is not told of a download that is bound to be
  // refused.
  if (transfer.content_length && *transfer.content_length > transfer.limits.max_bytes) {
    throw too_large_error(transfer);
  }
  transfer.started = true;
  if (transfer.sink.started) transfer.sink.started(transfer.content_length);
}

// curl hands over one header line at a time. A status line opens a new block, and an empty line
// closes it.
void read_header_line(Transfer& transfer, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    transfer.status = parse_status_line(line);
    // Forgets the length given by an earlier block; a redirect's own length would otherwise be
    // compared with the final body.
    transfer.content_length.reset();
    return;
  }
  const std::string_view trimmed = trim(line);
  if (trimmed.empty()) return end_of_headers(transfer);
  const auto colon = trimmed.find(':');
  if (colon != std::string_view::npos &&
      ascii_lower(trimmed.substr(0, colon)) == "content-length") {
    // A length that cannot be parsed counts as not announced, so the checks that need one are
    // skipped.
    transfer.content_length = parse_unsigned(trim(trimmed.substr(colon + 1)));
  }
}

void take_chunk(Transfer& transfer, std::string_view bytes) {
  // The body of an error answer is not wanted; a followed redirect's never arrives here.
  if (!transfer.started) throw status_error(transfer);
  transfer.received += bytes.size();
  // The limit is tested before the bytes are passed on: with a limit of 100 and 90 received, a
  // piece of 20 makes 110, and the sink never gets that piece.
  if (transfer.received > transfer.limits.max_bytes) throw too_large_error(transfer);
  if (transfer.sink.chunk) transfer.sink.chunk(bytes);
}

// Runs one callback step; an error ends the transfer by answering curl with a short count.
template <typename Step>
std::size_t guarded(Transfer& transfer, std::size_t length, Step step) {
  try {
    step();
    return length;
  } catch (...) {
    // curl takes a count other than the one it offered as a failure and stops. check_outcome looks
    // at the stored error first, so the caller gets it and not curl's general write error.
    transfer.failure = std::current_exception();
    return 0;
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* target) {
  auto& transfer = *static_cast<Transfer*>(target);
  return guarded(transfer, size * count,
                 [&] { read_header_line(transfer, std::string_view(data, size * count)); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* target) {
  auto& transfer = *static_cast<Transfer*>(target);
  return guarded(transfer, size * count,
                 [&] { take_chunk(transfer, std::string_view(data, size * count)); });
}

// Ties the handle to `transfer`, which must stay in place while the transfer runs because both
// callbacks write to it through the pointer given here.
void configure(CURL* curl, Transfer& transfer, char* error_text) {
  const DownloadLimits& limits = transfer.limits;
  curl_easy_setopt(curl, CURLOPT_URL, transfer.source.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects have a setting of their own; with it a redirect to a plain http address ends in an
  // error.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host asked for; VERIFYPEER alone checks
  // only who signed it.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!transfer.source.ca_file.empty()) {
    // The file replaces the system's trust entirely, the folder of system certificates included.
    curl_easy_setopt(curl, CURLOPT_CAINFO, transfer.source.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  // Addresses on this machine are reached directly, even when the environment names a proxy.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // curl_easy_setopt is variadic and reads a long here, so the chrono counts, which may be of a
  // wider type, need the cast.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stalled.count()));
  // Downloads may run on a worker thread, and signals used for timeouts would affect the whole
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
}

void check_outcome(CURL* curl, const Transfer& transfer, CURLcode result, const char* error_text) {
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (result == CURLE_PARTIAL_FILE) throw cut_off_error(transfer);
  if (result != CURLE_OK) {
    // The buffer holds the more exact message but stays empty when curl wrote none; then the
    // general text for the code is used.
    const std::string detail = error_text[0] ? error_text : curl_easy_strerror(result);
    throw AppError::bad_gateway("Could not download " + transfer.source.subject + ": " + detail +
                                ".");
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Catches error answers without a body, such as an empty 404, which never reach take_chunk.
  if (status != 200 || !transfer.started) throw status_error(transfer);
  // No compressed transfer is asked for, so `received` and Content-Length count the same bytes.
  if (transfer.content_length && transfer.received != *transfer.content_length) {
    throw cut_off_error(transfer);
  }
}

}  // namespace

void download_https(const DownloadSource& source, const DownloadLimits& limits,
                    const DownloadSink& sink) {
  if (!ascii_lower(source.url).starts_with("https://")) {
    throw AppError("Mirolet downloads " + source.subject + " over HTTPS only, not from " +
                   source.url + ".");
  }
  initialise_curl_once();
  // The handle is freed on every way out, including the exceptions check_outcome throws.
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 curl_easy_cleanup);
  if (!curl) throw AppError("Could not initialise the HTTPS client.");
  Transfer transfer{.source = source, .limits = limits, .sink = sink};
  char error_text[CURL_ERROR_SIZE] = {};
  configure(curl.get(), transfer, error_text);
  // Blocks until the transfer has ended; the sink's functions run inside this call, on the
  // caller's thread.
  const CURLcode result = curl_easy_perform(curl.get());
  check_outcome(curl.get(), transfer, result, error_text);
}

}  // namespace tavrin
