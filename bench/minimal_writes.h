// The yardstick of a sync's Google writes: the very requests the backend sent (its single inserts
// and its batch requests, call for call, with the same query), read back from the fake service's
// request log and sent again by a minimal client with as many connections in flight as the
// backend keeps, so that a ratio to it measures the backend's own overhead and nothing it saves
// by batching.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::bench {

using Seconds = std::chrono::duration<double>;

// One HTTP request of a sync's inserts: an insert sent alone, or a batch request of them.
struct InsertRequest {
  bool batch = false;
  std::string query;                // every insert's, as the backend sent it
  std::vector<std::string> bodies;  // one Google event as JSON text per insert
};

// The inserts into `calendar_id` that the fake's request log holds, grouped into the requests that
// carried them, in the order they arrived.
std::vector<InsertRequest> logged_inserts(const nlohmann::json& log,
                                          const std::string& calendar_id);

std::size_t insert_count(const std::vector<InsertRequest>& requests);

struct RawWrites {
  Seconds time;
  Seconds cpu;  // the client's own, all its connections together
};

// Sends `requests` into `calendar_id` on `connections` kept-alive connections, each taking the next
// request when it is free; throws std::runtime_error when an insert is refused.
RawWrites time_raw_inserts(const std::string& base_url, const std::string& access_token,
                           const std::string& calendar_id,
                           const std::vector<InsertRequest>& requests, int connections);

}  // namespace tavrin::bench
