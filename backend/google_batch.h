// Google's batch requests: many API calls in one HTTP exchange, as multipart/mixed. Writes the
// envelope that carries a list of calls, and reads the answer of each call back out of Google's
// multipart answer, matched to its call by Content-ID. Knows nothing of events, tokens or pacing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_transport.h"

namespace tavrin {

// One call inside a batch.
struct BatchCall {
  std::string method;
  std::string target;     // the path and its query, without scheme or host
  std::string json_body;  // sent as application/json; empty: no body
};

struct BatchEnvelope {
  std::string content_type;  // multipart/mixed with its boundary
  std::string body;
};

// The envelope of `calls`, under a boundary that occurs in none of them: no text of a call can end
// its part early or pass for a call of its own.
BatchEnvelope write_batch(const std::vector<BatchCall>& calls);

// The answer of each of `call_count` calls, in the order of the calls; nothing for a call the
// envelope holds no readable answer for (every call, when it is no multipart answer at all).
std::vector<std::optional<TransportResponse>> read_batch_answer(const TransportResponse& envelope,
                                                                std::size_t call_count);

}  // namespace tavrin
