// Latency of the backend's GET endpoints with many clients at once, each on a kept-alive
// connection of its own, as several open interfaces and scripts would poll them.
#pragma once

#include <string>
#include <vector>

namespace tavrin::bench {

struct LatencySummary {
  double p50_ms = 0;
  double p95_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  int failures = 0;  // requests without a 200 answer
};

// Each client asks for the paths in turn, `requests_per_client` times in all.
LatencySummary measure_latency(int port, const std::string& token,
                               const std::vector<std::string>& paths, int clients,
                               int requests_per_client);

}  // namespace tavrin::bench
