// The log of every request made to Google's surface of the fake (the admin surface is left
// out), so that tests can check what the client sent: method, path, decoded query and body.
// Thread-safe.
#pragma once

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_google {

class RequestLog {
 public:
  void record(nlohmann::ordered_json entry);
  // Every entry in the order the requests arrived, as a JSON array.
  nlohmann::ordered_json entries() const;
  void clear();

 private:
  mutable std::mutex mutex_;  // guards entries_
  std::vector<nlohmann::ordered_json> entries_;
};

}  // namespace fake_google
