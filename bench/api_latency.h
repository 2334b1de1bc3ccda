// Latency of the backend's most polled endpoint, GET /sync-pairs, with many clients at once, each
// on a kept-alive connection of its own, as several open interfaces and scripts would poll it.
#pragma once

#include <string>

namespace tavrin::bench {

struct LatencySummary {
  double p50_ms = 0;
  double p95_ms = 0;
  double max_ms = 0;
  int failures = 0;  // requests without a 200 answer
};

LatencySummary measure_list_latency(int port, const std::string& token, int clients,
                                    int requests_per_client);

}  // namespace tavrin::bench
