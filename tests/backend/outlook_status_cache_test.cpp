// The Outlook listing kept for the service: asked once per age, once for callers that come
// together, refreshed without keeping callers waiting, and renewed when the user asks.
#include "outlook_status_cache.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

OutlookListing in_mode(const char* mode) {
  OutlookListing listing;
  listing.status.mode = mode;
  return listing;
}

// A stale status is answered as it is, without waiting for the asking that replaces it, and
// callers that come meanwhile start no other asking.
TEST(OutlookStatusCacheTest, AnswersAStaleStatusAtOnceWhileOneBackgroundAskingRefreshesIt) {
  TimePoint now{};
  std::atomic<int> asked{0};
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  OutlookStatusCache cache(
      [&] {
        if (++asked == 1) return in_mode("legacy");
        released.wait_for(10s);  // bounded: a caller made to wait fails instead of hanging
        return in_mode("new_outlook");
      },
      2s, [&] { return now; });
  EXPECT_EQ(cache.get().status.mode, "legacy");
  now += 1999ms;
  EXPECT_EQ(cache.get().status.mode, "legacy");
  EXPECT_EQ(asked, 1);
  now += 1ms;
  EXPECT_EQ(cache.get().status.mode, "legacy");
  EXPECT_EQ(cache.get().status.mode, "legacy");
  release.set_value();
  cache.wait_for_refresh();
  EXPECT_EQ(cache.get().status.mode, "new_outlook");
  EXPECT_EQ(asked, 2);
}

TEST(OutlookStatusCacheTest, AFailedBackgroundAskingKeepsTheStatusAndIsTriedAgain) {
  TimePoint now{};
  std::atomic<int> asked{0};
  OutlookStatusCache cache(
      [&] {
        switch (++asked) {
          case 1:
            return in_mode("legacy");
          case 2:
            throw std::runtime_error("osascript timed out");
          default:
            return in_mode("new_outlook");
        }
      },
      2s, [&] { return now; });
  EXPECT_EQ(cache.get().status.mode, "legacy");
  now += 2s;
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(cache.get().status.mode, "legacy");
    cache.wait_for_refresh();
  }
  EXPECT_EQ(cache.get().status.mode, "new_outlook");
  EXPECT_EQ(asked, 3);
}

TEST(OutlookStatusCacheTest, CallersThatComeTogetherShareOneAsking) {
  std::atomic<int> asked{0};
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  OutlookStatusCache cache(
      [&] {
        ++asked;
        released.wait();
        return in_mode("legacy");
      },
      1h);
  std::vector<std::future<OutlookListing>> callers;
  for (int caller = 0; caller < 4; ++caller) {
    callers.push_back(std::async(std::launch::async, [&cache] { return cache.get(); }));
  }
  release.set_value();
  for (auto& caller : callers) EXPECT_EQ(caller.get().status.mode, "legacy");
  EXPECT_EQ(asked, 1);
}

// A caller that comes during the prefetch waits for it rather than asking again; after a failed
// prefetch, the caller asks itself.
TEST(OutlookStatusCacheTest, APrefetchIsSharedWithTheFirstCallersAndAFailedOneIsAskedAgain) {
  for (const bool prefetch_fails : {false, true}) {
    SCOPED_TRACE(prefetch_fails);
    std::atomic<int> asked{0};
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    OutlookStatusCache cache(
        [&] {
          if (++asked == 1) {
            released.wait();
            if (prefetch_fails) throw std::runtime_error("osascript timed out");
          }
          return in_mode("legacy");
        },
        1h);
    cache.prefetch();
    auto caller = std::async(std::launch::async, [&cache] { return cache.get(); });
    release.set_value();
    EXPECT_EQ(caller.get().status.mode, "legacy");
    EXPECT_EQ(asked, prefetch_fails ? 2 : 1);
    cache.prefetch();  // a status is known: no asking
    cache.wait_for_refresh();
    EXPECT_EQ(asked, prefetch_fails ? 2 : 1);
  }
}

// A renewal asks at once, however fresh the kept listing; a background asking that started before
// it and answers after it does not bring back what the renewal replaced.
TEST(OutlookStatusCacheTest, ARenewalAsksAtOnceAndAnOlderAskingDoesNotUndoIt) {
  TimePoint now{};
  std::atomic<int> asked{0};
  std::promise<void> background_began;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  OutlookStatusCache cache(
      [&] {
        switch (++asked) {
          case 1:
            return in_mode("unknown");
          case 2:  // the background asking, held until the renewal has answered
            background_began.set_value();
            released.wait_for(10s);
            return in_mode("unknown");
          default:
            return in_mode("legacy");
        }
      },
      2s, [&] { return now; });
  EXPECT_EQ(cache.get().status.mode, "unknown");
  now += 2s;
  EXPECT_EQ(cache.get().status.mode, "unknown");  // starts the background asking
  ASSERT_EQ(background_began.get_future().wait_for(10s), std::future_status::ready);
  now += 1ms;
  EXPECT_EQ(cache.renew().status.mode, "legacy");
  release.set_value();
  cache.wait_for_refresh();
  EXPECT_EQ(cache.get().status.mode, "legacy");
  EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace tavrin
