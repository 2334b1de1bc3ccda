// Google's batch format as the fake reads and writes it: a multipart/mixed body whose
// application/http parts each hold a whole HTTP request, and the multipart/mixed answer whose
// parts hold the whole HTTP answers, in the order of the requests.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "routes.h"

namespace fake_google {

inline constexpr const char* kBatchPath = "/batch/calendar/v3";
inline constexpr std::size_t kMostCallsPerBatch = 1000;

// One call of a batch, ready to be carried out as if it had been sent alone.
struct BatchCall {
  std::optional<std::string> content_id;  // as the part gave it
  FakeRequest request;                    // with the envelope's headers and query applied
};

// The calls of a batch, in order. A batch that cannot be read as a whole (no boundary, a part
// that is not application/http, a request line with a full URL, more than 1000 calls) throws the
// API's 400.
std::vector<BatchCall> read_batch(const FakeRequest& envelope);

// The answer to a batch: one application/http part per call, holding its answer, under a
// boundary of its own.
FakeResponse batch_answer(const std::vector<BatchCall>& calls,
                          const std::vector<FakeResponse>& answers);

}  // namespace fake_google
