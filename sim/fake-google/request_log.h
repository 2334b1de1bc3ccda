// The log of every request made to Google's surface of the fake (the admin surface is left
// out), so that tests can check what the client sent: method, path, decoded query and body. A
// request is logged as it arrives, so a test sees one that is still being answered (a delayed
// one, say). Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_google {

class RequestLog {
 public:
  using EntryId = std::uint64_t;

  // Logs a request that has just arrived, with "status" null until finish() gives its answer's.
  EntryId begin(nlohmann::ordered_json entry);
  // The answer's status; `answer_dropped` when the connection was cut instead of answering. An
  // entry cleared meanwhile stays cleared.
  void finish(EntryId id, int status, bool answer_dropped);
  // Every entry in the order the requests arrived, as a JSON array.
  nlohmann::ordered_json entries() const;
  void clear();

 private:
  mutable std::mutex mutex_;  // guards entries_ and next_id_
  std::vector<std::pair<EntryId, nlohmann::ordered_json>> entries_;
  EntryId next_id_ = 0;
};

}  // namespace fake_google
