// Google's batch endpoint as a scripted test server sees it: the calls an envelope carries, read
// without the product's own reader, and multipart answers written the way Google writes them.
#pragma once

#include <string>
#include <vector>

#include "platform/http_transport.h"

namespace tavrin::test {

// The parts of a multipart body under the boundary its Content-Type names, each without the
// line break that belongs to the delimiter.
std::vector<std::string> multipart_parts(const std::string& content_type, const std::string& body);

struct ReceivedCall {
  std::string request_line;  // "POST /calendar/v3/... HTTP/1.1"
  std::string body;
};

// The calls of a batch request, in the envelope's order.
std::vector<ReceivedCall> received_calls(const TransportRequest& envelope);

// Google's answer to a batch: one part per response, in order, under Content-ID
// <response-item-N>, with CRLF line endings.
TransportResponse batch_answer(const std::vector<TransportResponse>& responses);

}  // namespace tavrin::test
