#include "google_batch.h"

#include <algorithm>
#include <string_view>

#include "util/random.h"
#include "util/strings.h"

namespace tavrin {
namespace {

constexpr std::string_view CRLF = "\r\n";
// Google answers the call of Content-ID <x> under <response-x>.
constexpr std::string_view ITEM_PREFIX = "item-";
constexpr std::string_view RESPONSE_PREFIX = "response-";

bool occurs_in_any(const std::vector<BatchCall>& calls, const std::string& text) {
  return std::any_of(calls.begin(), calls.end(), [&](const BatchCall& call) {
    return call.target.find(text) != std::string::npos ||
           call.json_body.find(text) != std::string::npos;
  });
}

void append_part(std::string& body, const std::string& delimiter, std::size_t index,
                 const BatchCall& call) {
  body.append(delimiter).append(CRLF);
  body.append("Content-Type: application/http").append(CRLF);
  body.append("Content-ID: <").append(ITEM_PREFIX).append(std::to_string(index)).append(">");
  body.append(CRLF).append(CRLF);
  body.append(call.method).append(" ").append(call.target).append(" HTTP/1.1").append(CRLF);
  if (!call.json_body.empty()) {
    body.append("Content-Type: application/json").append(CRLF);
    body.append("Content-Length: ").append(std::to_string(call.json_body.size())).append(CRLF);
  }
  body.append(CRLF).append(call.json_body).append(CRLF);
}

// The next line of `text`, without its line break (CRLF, or LF alone), taken off `text`.
std::string_view take_line(std::string_view& text) {
  const auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The header lines up to the blank line that ends them, names in lower case.
HeaderList take_headers(std::string_view& text) {
  HeaderList headers;
  while (!text.empty()) {
    const std::string_view line = take_line(text);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(ascii_lower(trim(line.substr(0, colon))),
                         std::string(trim(line.substr(colon + 1))));
  }
  return headers;
}

// The boundary parameter of a multipart Content-Type, quotes taken off.
std::optional<std::string> boundary_of(const std::string& content_type) {
  const std::string lowered = ascii_lower(content_type);
  if (!lowered.starts_with("multipart/")) return std::nullopt;
  const auto name = lowered.find("boundary=");
  if (name == std::string::npos) return std::nullopt;
  std::string_view value = std::string_view(content_type).substr(name + 9);
  value = trim(value.substr(0, value.find(';')));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// Where the next delimiter line starts at or after `from`: a delimiter counts only at the start of
// a line.
std::size_t find_delimiter(std::string_view body, std::string_view delimiter, std::size_t from) {
  for (auto at = body.find(delimiter, from); at != std::string_view::npos;
       at = body.find(delimiter, at + 1)) {
    if (at == 0 || body[at - 1] == '\n') return at;
  }
  return std::string_view::npos;
}

// The parts between the delimiters, each without the line break that belongs to the delimiter
// after it. A part that the close delimiter or a further delimiter does not end is left out.
std::vector<std::string_view> split_parts(std::string_view body, std::string_view delimiter) {
  std::vector<std::string_view> parts;
  auto at = find_delimiter(body, delimiter, 0);
  while (at != std::string_view::npos) {
    std::string_view rest = body.substr(at + delimiter.size());
    if (rest.starts_with("--")) break;  // the close delimiter
    take_line(rest);                    // the delimiter line's own end
    const std::size_t content = body.size() - rest.size();
    const auto next = find_delimiter(body, delimiter, content);
    if (next == std::string_view::npos) break;
    std::string_view part = body.substr(content, next - content);
    if (part.ends_with('\n')) part.remove_suffix(1);
    if (part.ends_with('\r')) part.remove_suffix(1);
    parts.push_back(part);
    at = next;
  }
  return parts;
}

// "HTTP/1.1 200 OK", its headers and its body.
std::optional<TransportResponse> read_http_response(std::string_view text) {
  const std::string_view status_line = take_line(text);
  if (!status_line.starts_with("HTTP/")) return std::nullopt;
  const auto code_start = status_line.find(' ');
  if (code_start == std::string_view::npos) return std::nullopt;
  const std::string_view code = status_line.substr(code_start + 1, 3);
  const auto status = parse_integer(code);
  if (!status || *status < 100 || *status > 599) return std::nullopt;
  TransportResponse response;
  response.status = static_cast<int>(*status);
  response.headers = take_headers(text);
  response.body = std::string(text);
  return response;
}

// The call a part answers: the number in its Content-ID, or else its place in the envelope.
std::optional<std::size_t> answered_call(const HeaderList& part_headers, std::size_t position) {
  const auto id = std::find_if(part_headers.begin(), part_headers.end(),
                               [](const auto& header) { return header.first == "content-id"; });
  if (id == part_headers.end()) return position;
  std::string_view text = id->second;
  if (text.starts_with('<') && text.ends_with('>')) text = text.substr(1, text.size() - 2);
  if (!text.starts_with(RESPONSE_PREFIX)) return std::nullopt;
  text.remove_prefix(RESPONSE_PREFIX.size());
  if (!text.starts_with(ITEM_PREFIX)) return std::nullopt;
  const auto index = parse_integer(text.substr(ITEM_PREFIX.size()));
  if (!index || *index < 0) return std::nullopt;
  return static_cast<std::size_t>(*index);
}

}  // namespace

BatchEnvelope write_batch(const std::vector<BatchCall>& calls) {
  std::string boundary;
  do {
    boundary = "batch_" + random_hex(16);
  } while (occurs_in_any(calls, boundary));
  const std::string delimiter = "--" + boundary;
  std::string body;
  for (std::size_t index = 0; index < calls.size(); ++index) {
    append_part(body, delimiter, index, calls[index]);
  }
  body.append(delimiter).append("--").append(CRLF);
  return {"multipart/mixed; boundary=" + boundary, std::move(body)};
}

std::vector<std::optional<TransportResponse>> read_batch_answer(const TransportResponse& envelope,
                                                                std::size_t call_count) {
  std::vector<std::optional<TransportResponse>> answers(call_count);
  const auto boundary = boundary_of(envelope.header("content-type").value_or(""));
  if (!boundary) return answers;
  const std::vector<std::string_view> parts = split_parts(envelope.body, "--" + *boundary);
  for (std::size_t position = 0; position < parts.size(); ++position) {
    std::string_view part = parts[position];
    const HeaderList part_headers = take_headers(part);
    const auto call = answered_call(part_headers, position);
    if (!call || *call >= call_count || answers[*call]) continue;
    answers[*call] = read_http_response(part);
  }
  return answers;
}

}  // namespace tavrin
