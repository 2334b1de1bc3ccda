/*
 * Times GET requests from several client threads that start together, then merges the timings of
 * all threads and reads the percentiles from the sorted whole. Each thread has its own connection
 * and its own list of timings; only the failure count is shared, as an atomic.
 */
#include "api_latency.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include <httplib.h>

namespace tavrin::bench {
namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

// Takes the sample at the rounded-down rank, without interpolating: of 20 samples, 0.50 gives
// index 9 (from 9.5) and 0.95 gives 18. `sorted` must not be empty, as size() - 1 would wrap
// around.
double percentile(const std::vector<double>& sorted, double fraction) {
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

}  // namespace

LatencySummary measure_latency(int port, const std::string& token,
                               const std::vector<std::string>& paths, int clients,
                               int requests_per_client) {
  std::vector<std::vector<double>> timings(clients);
  std::atomic<int> failures{0};
  std::latch start(clients);
  std::vector<std::jthread> threads;
  for (int index = 0; index < clients; ++index) {
    threads.emplace_back([&, index] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);  // as browsers do
      client.set_read_timeout(std::chrono::seconds(60));  // slow answers are measured, not failed
      const httplib::Headers headers{{"x-tavrin-token", token}};
      // Holds every client back until the last one is set up, so that the load is complete from
      // the first request.
      start.arrive_and_wait();
      for (int request = 0; request < requests_per_client; ++request) {
        const auto started = Clock::now();
        const auto answer = client.Get(paths[static_cast<std::size_t>(request) % paths.size()],
                                       headers);
        // Failed requests are timed too, so they also count in the percentiles.
        timings[index].push_back(Milliseconds(Clock::now() - started).count());
        if (!answer || answer->status != 200) ++failures;
      }
    });
  }
  // Destroying the jthreads joins them; the timings may be read only after that.
  threads.clear();

  std::vector<double> all;
  for (const auto& timing : timings) all.insert(all.end(), timing.begin(), timing.end());
  std::sort(all.begin(), all.end());
  if (all.empty()) return {};
  return {percentile(all, 0.50), percentile(all, 0.95), percentile(all, 0.99), all.back(),
          failures.load()};
}

}  // namespace tavrin::bench
