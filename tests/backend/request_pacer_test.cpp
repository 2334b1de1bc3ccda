// The pacer of an account's Google requests, with real threads and the real clock: what it lets
// through, never how fast it is.
#include "request_pacer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/environment_variable.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = RequestPacer::Clock;

TEST(RequestPacerTest, NoWindowHoldsMoreThanTheQuotaAndNoMoreThanTheBoundFlyAtOnce) {
  const PacerSettings settings{.quota = 40, .window = 500ms, .max_in_flight = 3};
  RequestPacer pacer(settings);
  std::mutex mutex;  // guards grants, flying and most_flying
  std::vector<Clock::time_point> grants;
  int flying = 0;
  int most_flying = 0;
  {
    std::vector<std::jthread> senders;
    for (int sender = 0; sender < 5; ++sender) {
      senders.emplace_back([&, sender] {
        // Some senders send batches, which count as that many requests.
        const int requests = 1 + sender % pacer.largest_batch();
        for (int request = 0; request < 24; request += requests) {
          const RequestPacer::Permit permit = pacer.acquire(requests);
          {
            std::lock_guard lock(mutex);
            grants.insert(grants.end(), requests, Clock::now());
            most_flying = std::max(most_flying, ++flying);
          }
          std::this_thread::yield();  // a request in flight, for the others to meet
          std::lock_guard lock(mutex);
          --flying;
        }
      });
    }
  }
  std::sort(grants.begin(), grants.end());
  for (auto first = grants.begin(); first != grants.end(); ++first) {
    const auto window_end = std::lower_bound(first, grants.end(), *first + settings.window);
    EXPECT_LE(window_end - first, settings.quota);
  }
  EXPECT_LE(most_flying, settings.max_in_flight);
}

// A refusal holds back every sender of the account; Retry-After replaces the backoff, and a stop
// of the service ends any wait.
TEST(RequestPacerTest, RefusalHoldsEverySenderBackUntilRetryAfterOrAStop) {
  std::atomic<bool> stopping{false};
  RequestPacer pacer(PacerSettings{.quota = 0, .first_backoff = std::chrono::minutes(10)},
                     [&stopping] { return stopping.load(); });
  pacer.refused(std::chrono::seconds(0));
  pacer.acquire();  // Google said when: now

  pacer.refused(std::nullopt);
  auto waiting = std::async(std::launch::async, [&pacer] { pacer.acquire(); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  stopping = true;
  EXPECT_THROW(waiting.get(), SyncStopped);
}

// The window's length comes from the environment so that a test meets several windows quickly;
// anything but a positive number of milliseconds keeps Google's minute.
TEST(RequestPacerTest, WindowLengthComesFromTheEnvironment) {
  const struct {
    std::string configured;
    std::chrono::milliseconds window;
  } cases[] = {{"250", 250ms}, {"", 1min}, {"0", 1min}, {"-5", 1min}, {"2s", 1min}, {"x", 1min}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    const test::ScopedEnvironmentVariable window("TAVRIN_GOOGLE_QUOTA_WINDOW_MS", c.configured);
    EXPECT_EQ(pacer_settings_from_environment().window, c.window);
  }
}

}  // namespace
}  // namespace tavrin
