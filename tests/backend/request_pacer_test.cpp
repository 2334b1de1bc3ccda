// The pacer of an account's Google requests, with real threads, the real clock and short windows:
// what it lets through and how long at least it holds a request back; where it must not hold one
// back, with half a window to spare.
#include "request_pacer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/environment_variable.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using Clock = RequestPacer::Clock;

// A quota's worth goes at once; the next request waits for the earliest answer still holding a
// place to be one window old, and a later answer frees its places only one window after it.
TEST(RequestPacerTest, AFullQuotaGoesAtOnceAndThenEachPlaceOneWindowAfterItsAnswer) {
  const PacerSettings settings{.quota = 50, .window = 600ms, .max_in_flight = 50};
  RequestPacer pacer(settings);
  ASSERT_EQ(pacer.largest_batch(), 49);  // 2% of the quota stay unused
  const auto start = Clock::now();
  std::optional<RequestPacer::Permit> early(pacer.acquire(9));
  std::optional<RequestPacer::Permit> late(pacer.acquire(39));
  RequestPacer::Permit last = pacer.acquire();
  EXPECT_LT(Clock::now() - start, settings.window / 2);

  const auto early_answer = Clock::now();
  early.reset();
  std::this_thread::sleep_for(settings.window / 2);  // the batch still in flight
  const auto late_answer = Clock::now();
  late.reset();

  pacer.acquire(9);
  const auto nine_sent = Clock::now();
  EXPECT_GE(nine_sent, early_answer + settings.window);
  EXPECT_LT(nine_sent, late_answer + settings.window);
  pacer.acquire();
  EXPECT_GE(Clock::now(), late_answer + settings.window);
}

// Google may count each request at any moment between its sending and its answer: even counting
// each at its worst moment, no window holds more than the quota. Requests fly for a while, as on
// a network, and some senders send batches, which count as that many requests.
TEST(RequestPacerTest, NoWindowGoogleCanSeeHoldsMoreThanTheQuotaNorMoreThanTheBoundFlyAtOnce) {
  const PacerSettings settings{.quota = 40, .window = 200ms, .max_in_flight = 8};
  RequestPacer pacer(settings);
  struct Flight {
    Clock::time_point sent;
    Clock::time_point answered;
  };
  std::mutex mutex;  // guards flights, flying and most_flying
  std::vector<Flight> flights;  // one per request, a batch's parts each
  int flying = 0;
  int most_flying = 0;
  {
    std::vector<std::jthread> senders;
    for (int sender = 0; sender < 8; ++sender) {
      senders.emplace_back([&, sender] {
        std::mt19937 random(sender);
        std::uniform_int_distribution<int> flight_ms(0, 50);
        const int requests = 1 + sender % std::min(5, pacer.largest_batch());
        for (int request = 0; request < 20; request += requests) {
          const RequestPacer::Permit permit = pacer.acquire(requests);
          const auto sent = Clock::now();
          {
            std::lock_guard lock(mutex);
            most_flying = std::max(most_flying, ++flying);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(flight_ms(random)));
          std::lock_guard lock(mutex);
          --flying;
          flights.insert(flights.end(), requests, Flight{sent, Clock::now()});
        }
      });
    }
  }
  // Counted at its worst, a request is in every window (t − window, t] with sent <= t and
  // answered > t − window; the fullest such window ends at a sending.
  std::ptrdiff_t fullest = 0;
  for (const Flight& last : flights) {
    fullest = std::max(fullest, std::count_if(flights.begin(), flights.end(), [&](const Flight& f) {
      return f.sent <= last.sent && f.answered > last.sent - settings.window;
    }));
  }
  EXPECT_LE(fullest, settings.quota);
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

// A refusal shows Google's window full of requests the pacer did not send: the places it thought
// free come back only as those requests leave Google's window, evenly over one window.
TEST(RequestPacerTest, ARefusalTakesThePlacesThoughtFreeAndGivesThemBackOverOneWindow) {
  const PacerSettings settings{.quota = 50, .window = 400ms};
  RequestPacer pacer(settings);
  pacer.acquire();  // 48 of the 49 places left
  const auto refused = Clock::now();
  pacer.refused(std::chrono::seconds(0));
  for (int request = 0; request < 24; ++request) pacer.acquire();
  const auto half_sent = Clock::now();
  EXPECT_GE(half_sent, refused + settings.window / 2);
  EXPECT_LT(half_sent, refused + settings.window);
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
