/*
 * Translates between a batch envelope's bytes and plain calls or answers. received_calls finds the
 * Content-Type, has multipart_parts cut the body at its boundary, then takes the request line and
 * body from each piece. batch_answer works the other way and uses one boundary constant for both
 * header and body.
 */
#include "support/scripted_batch.h"

namespace tavrin::test {
namespace {

constexpr const char* ANSWER_BOUNDARY = "batch_answer_7f3a";

// Names match exactly, case included; the first duplicate wins and a missing header gives "".
std::string header_value(const HeaderList& headers, const std::string& name) {
  for (const auto& [header, value] : headers) {
    if (header == name) return value;
  }
  return "";
}

}  // namespace

std::vector<std::string> multipart_parts(const std::string& content_type, const std::string& body) {
  const std::string marker = "boundary=";
  // The boundary is all that follows the marker, so it must be unquoted and the last parameter.
  const std::string delimiter =
      "\r\n--" + content_type.substr(content_type.find(marker) + marker.size());
  // The added line break lets a delimiter at the very start of the body match like the later ones.
  const std::string text = "\r\n" + body;
  std::vector<std::string> parts;
  std::size_t at = text.find(delimiter);
  // A delimiter followed by "--" closes the body and opens no part.
  while (at != std::string::npos && text.compare(at + delimiter.size(), 2, "--") != 0) {
    const std::size_t start = text.find("\r\n", at + delimiter.size()) + 2;
    const std::size_t next = text.find(delimiter, start);
    parts.push_back(text.substr(start, next - start));
    at = next;
  }
  return parts;
}

std::vector<ReceivedCall> received_calls(const TransportRequest& envelope) {
  std::vector<ReceivedCall> calls;
  for (const std::string& part :
       multipart_parts(header_value(envelope.headers, "Content-Type"), envelope.body)) {
    // Each +4 skips a blank line's CRLFCRLF: the first ends the part's headers, the second the
    // inner request's.
    const std::size_t request = part.find("\r\n\r\n") + 4;  // after the part's own headers
    const std::size_t body = part.find("\r\n\r\n", request) + 4;
    calls.push_back(
        {part.substr(request, part.find("\r\n", request) - request), part.substr(body)});
  }
  return calls;
}

TransportResponse batch_answer(const std::vector<TransportResponse>& responses) {
  std::string body;
  for (std::size_t index = 0; index < responses.size(); ++index) {
    const TransportResponse& response = responses[index];
    body += std::string("--") + ANSWER_BOUNDARY + "\r\nContent-Type: application/http\r\n" +
            "Content-ID: <response-item-" + std::to_string(index) + ">\r\n\r\n" + "HTTP/1.1 " +
            std::to_string(response.status) + " Answer\r\n";
    for (const auto& [name, value] : response.headers) body += name + ": " + value + "\r\n";
    body += "\r\n" + response.body + "\r\n";
  }
  body += std::string("--") + ANSWER_BOUNDARY + "--\r\n";
  return {
      200, {{"content-type", std::string("multipart/mixed; boundary=") + ANSWER_BOUNDARY}}, body};
}

}  // namespace tavrin::test
