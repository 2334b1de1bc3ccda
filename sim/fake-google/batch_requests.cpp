/*
 * Splits a multipart/mixed batch into separate requests and packs their answers into one multipart
 * response. Reading goes from the boundary in the Content-Type to the parts of the body, and from
 * a part to its own headers, request line, request headers and body; the envelope then fills in
 * what the call left out. The caller runs the calls between read_batch and batch_answer and must
 * keep the answers in the order of the calls. One malformed part throws and refuses the whole
 * batch.
 */
#include "batch_requests.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <utility>

#include "google_errors.h"
#include "util/random.h"
#include "util/strings.h"

namespace fake_google {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Google's wording for a batch it cannot take apart; the details are this fake's.
GoogleApiError malformed_batch(const std::string& detail) {
  return error_for_status(400, {}, "Failed to parse batch request, error: " + detail);
}

// substr stops at the end of `text`, so a text shorter than the prefix compares as different and
// nothing is read beyond it.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return tavrin::ascii_lower(text.substr(0, prefix.size())) == tavrin::ascii_lower(prefix);
}

// The media type without its parameters, in lower case.
std::string media_type(std::string_view content_type) {
  // Without a semicolon find gives npos and substr takes the whole value; "Multipart/Mixed;
  // boundary=b" becomes "multipart/mixed".
  return tavrin::ascii_lower(tavrin::trim(content_type.substr(0, content_type.find(';'))));
}

// The boundary parameter of a multipart/mixed Content-Type, unquoted.
std::string boundary_of(const std::string& content_type) {
  if (media_type(content_type) != "multipart/mixed") {
    throw malformed_batch("the body must be multipart/mixed");
  }
  std::string_view rest(content_type);
  for (auto semicolon = rest.find(';'); semicolon != std::string_view::npos;
       semicolon = rest.find(';')) {
    rest.remove_prefix(semicolon + 1);
    const std::string_view parameter = tavrin::trim(rest.substr(0, rest.find(';')));
    if (!starts_with_ignoring_case(parameter, "boundary=")) continue;
    // 9 is the length of "boundary=". The value keeps its letter case, because it is compared with
    // the body byte for byte.
    std::string_view value = parameter.substr(9);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // An empty boundary is passed over, as it would make a bare "--" at the start of any line a
    // delimiter.
    if (!value.empty()) return std::string(value);
  }
  throw malformed_batch("the multipart/mixed Content-Type carries no boundary");
}

// Where the delimiter line `dash_boundary` begins at or after `from`: only at the start of a line.
std::size_t find_delimiter(std::string_view body, std::string_view dash_boundary,
                           std::size_t from) {
  for (auto at = body.find(dash_boundary, from); at != std::string_view::npos;
       at = body.find(dash_boundary, at + 1)) {
    // The same characters in the middle of a line are content, so the search moves on by one
    // character and tries again.
    if (at == 0 || body[at - 1] == '\n') return at;
  }
  return std::string_view::npos;
}

// The line break before a delimiter belongs to the delimiter, not to the part.
std::size_t part_end(std::string_view body, std::size_t delimiter, std::size_t part_start) {
  // Steps back over the LF and then over a CR if there is one. In "A\r\n--b" the part starts at 0
  // and the delimiter at 3: end becomes 2, then 1, which leaves "A". When the delimiter follows
  // directly, the part is empty.
  std::size_t end = delimiter > part_start ? delimiter - 1 : part_start;
  if (end > part_start && body[end - 1] == '\r') --end;
  return end;
}

// The parts between the delimiters, without preamble and epilogue.
std::vector<std::string_view> body_parts(std::string_view body, const std::string& boundary) {
  const std::string dash_boundary = "--" + boundary;
  std::vector<std::string_view> parts;
  std::size_t delimiter = find_delimiter(body, dash_boundary, 0);
  if (delimiter == std::string_view::npos) throw malformed_batch("the body holds no part");
  // A delimiter followed by "--" closes the batch. With boundary b, "--b\r\nP\r\n--b--" gives
  // start 5 and the next delimiter at 8, so the part is "P"; the loop then sees the closing "--"
  // and stops.
  while (body.substr(delimiter + dash_boundary.size(), 2) != "--") {
    const std::size_t line_end = body.find('\n', delimiter);
    // The npos case is kept apart because npos + 1 wraps to 0, and the search would find the first
    // delimiter again.
    const std::size_t next = line_end == std::string_view::npos
                                 ? std::string_view::npos
                                 : find_delimiter(body, dash_boundary, line_end + 1);
    if (next == std::string_view::npos) throw malformed_batch("the closing boundary is missing");
    const std::size_t start = line_end + 1;
    // The parts are views into `body`, so its text must outlive them.
    parts.push_back(body.substr(start, part_end(body, next, start) - start));
    delimiter = next;
  }
  if (parts.empty()) throw malformed_batch("the body holds no part");
  return parts;
}

// Takes the next line off `text`, without its line break (CRLF or LF).
std::string_view take_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  // On the last line, which has no break, the whole text is taken off; a further call then returns
  // an empty line.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Header lines up to the blank line (or the end), taken off `text`.
Headers take_headers(std::string_view& text) {
  Headers headers;
  // take_line returns an empty line both for a blank line and for exhausted text, so either one
  // ends the headers. What is left in `text` is whatever follows the blank line.
  for (std::string_view line = take_line(text); !line.empty(); line = take_line(text)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      throw malformed_batch("a header line has no name: " + std::string(line));
    }
    headers.emplace_back(std::string(tavrin::trim(line.substr(0, colon))),
                         std::string(tavrin::trim(line.substr(colon + 1))));
  }
  return headers;
}

// Names match in any letter case and the first match wins. A header that is present but empty
// returns "", which differs from an absent one.
std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  const auto found = std::find_if(headers.begin(), headers.end(), [&](const auto& header) {
    return tavrin::ascii_lower(header.first) == tavrin::ascii_lower(name);
  });
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

bool is_method(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    // The cast is needed because isupper is undefined for negative values, which a plain char can
    // hold.
    return std::isupper(static_cast<unsigned char>(c));
  });
}

// "METHOD /path?query [HTTP/1.1]": the method, path and query into `request`. Google takes the
// path only; a full URL is refused.
void read_request_line(std::string_view line, FakeRequest& request) {
  // "GET /a?b=1 HTTP/1.1" splits into the method "GET", the target "/a?b=1" and the version
  // "HTTP/1.1". Two spaces after the method give an empty target and are refused.
  const std::size_t first_space = line.find(' ');
  const std::string_view method = line.substr(0, first_space);
  std::string_view rest =
      first_space == std::string_view::npos ? std::string_view{} : line.substr(first_space + 1);
  const std::string_view target = rest.substr(0, rest.find(' '));
  const std::string_view version =
      target.size() < rest.size() ? tavrin::trim(rest.substr(target.size())) : std::string_view{};
  if (!is_method(method) || target.empty() ||
      (!version.empty() && version.rfind("HTTP/", 0) != 0)) {
    throw malformed_batch("a part holds no HTTP request line: " + std::string(line));
  }
  if (target.front() != '/') {
    throw malformed_batch("a part's request names a full URL; only the path is allowed");
  }
  request.method = std::string(method);
  // The target is cut at the question mark before decoding, so an encoded "%3F" in the path does
  // not start the query.
  const std::size_t mark = target.find('?');
  request.path = decode_path(std::string(target.substr(0, mark)));
  if (mark != std::string_view::npos) {
    request.query = decode_form(std::string(target.substr(mark + 1)));
  }
}

// A body sent with Content-Length ends there; whatever follows up to the boundary is padding.
std::string request_body(std::string_view rest, const Headers& headers) {
  const auto length = header_value(headers, "Content-Length");
  const auto bytes = length ? tavrin::parse_integer(*length) : std::nullopt;
  // With a Content-Length of 5 and 7 bytes left, the last 2 are dropped. A length that is missing,
  // unreadable, negative or too large leaves the rest as it is.
  if (bytes && *bytes >= 0 && static_cast<std::size_t>(*bytes) < rest.size()) {
    rest = rest.substr(0, static_cast<std::size_t>(*bytes));
  }
  return std::string(rest);
}

// Content-* headers of the envelope describe the multipart body itself, so passing them on would
// give a call the wrong type and length.
bool is_content_header(const std::string& name) {
  return starts_with_ignoring_case(name, "Content-");
}

// The envelope's headers other than Content-* (Authorization above all) and its query
// parameters apply to every call that does not set them itself.
void apply_envelope(const FakeRequest& envelope, FakeRequest& request) {
  for (const auto& [name, value] : envelope.headers) {
    if (!is_content_header(name) && !request.header(name)) {
      request.headers.emplace_back(name, value);
    }
  }
  for (const auto& [name, value] : envelope.query) {
    if (!request.query.contains(name)) request.query.emplace(name, value);
  }
}

// The take_ functions consume `part` from the front, so the order of these steps is the order of
// the format and cannot be changed.
BatchCall read_call(std::string_view part, const FakeRequest& envelope) {
  const Headers part_headers = take_headers(part);
  // A part without a Content-Type is treated as having an empty one and is refused too.
  if (media_type(header_value(part_headers, "Content-Type").value_or("")) != "application/http") {
    throw malformed_batch("every part must be sent as application/http");
  }
  BatchCall call{header_value(part_headers, "Content-ID"), {}};
  read_request_line(take_line(part), call.request);
  call.request.headers = take_headers(part);
  call.request.body = request_body(part, call.request.headers);
  apply_envelope(envelope, call.request);
  return call;
}

// Google names each answer after its request: "<x>" comes back as "<response-x>", "x" as
// "response-x".
std::string answer_content_id(const std::string& content_id) {
  if (content_id.size() >= 2 && content_id.front() == '<' && content_id.back() == '>') {
    // substr(1) keeps the closing bracket, so "<a>" becomes "<response-a>".
    return "<response-" + content_id.substr(1);
  }
  return "response-" + content_id;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// The whole HTTP answer that a part carries, as the call would have had it alone.
std::string http_answer(const FakeResponse& response) {
  std::string text =
      "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
  if (!response.content_type.empty()) text += "Content-Type: " + response.content_type + "\r\n";
  for (const auto& [name, value] : response.headers) text += name + ": " + value + "\r\n";
  // An answer without a body, such as a 204, gets no Content-Length.
  if (!response.body.empty()) {
    text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  return text + "\r\n" + response.body;
}

std::string answer_part(const BatchCall& call, const FakeResponse& response) {
  std::string part = "Content-Type: application/http\r\n";
  // A call that sent no Content-ID gets none back and can be matched only by its position.
  if (call.content_id) part += "Content-ID: " + answer_content_id(*call.content_id) + "\r\n";
  return part + "\r\n" + http_answer(response) + "\r\n";
}

}  // namespace

std::vector<BatchCall> read_batch(const FakeRequest& envelope) {
  const std::string boundary = boundary_of(envelope.header("Content-Type").value_or(""));
  const std::vector<std::string_view> parts = body_parts(envelope.body, boundary);
  // Counted before the parts are read, so an oversized batch is refused for its size even if a
  // part is malformed.
  if (parts.size() > kMostCallsPerBatch) {
    throw malformed_batch("a batch holds at most " + std::to_string(kMostCallsPerBatch) +
                          " calls, this one " + std::to_string(parts.size()));
  }
  std::vector<BatchCall> calls;
  calls.reserve(parts.size());
  for (const std::string_view part : parts) calls.push_back(read_call(part, envelope));
  return calls;
}

// `answers` must hold an entry for each call, in the same order, as the two are paired by index.
// The outer status is 200 whatever the calls returned; their failures stand inside the parts.
FakeResponse batch_answer(const std::vector<BatchCall>& calls,
                          const std::vector<FakeResponse>& answers) {
  // A fresh random boundary makes it very unlikely that an answer's body contains the delimiter.
  const std::string boundary = "batch_" + tavrin::random_hex(12);
  std::string body;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    body += "--" + boundary + "\r\n" + answer_part(calls[i], answers[i]);
  }
  body += "--" + boundary + "--\r\n";
  return {200, "multipart/mixed; boundary=" + boundary, std::move(body), {}};
}

}  // namespace fake_google
