// The Outlook status kept for /state: asked once per age, once for callers that come together.
#include "outlook_status_cache.h"

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

OutlookStatus in_mode(const char* mode) {
  OutlookStatus status;
  status.mode = mode;
  return status;
}

TEST(OutlookStatusCacheTest, AsksOutlookOncePerAgeAndKeepsTheAnswerMeanwhile) {
  TimePoint now{};
  int asked = 0;
  OutlookStatusCache cache(
      [&] {
        ++asked;
        return in_mode(asked == 1 ? "legacy" : "new_outlook");
      },
      2s, [&] { return now; });
  EXPECT_EQ(cache.get().mode, "legacy");
  now += 1999ms;
  EXPECT_EQ(cache.get().mode, "legacy");
  EXPECT_EQ(asked, 1);
  now += 1ms;
  EXPECT_EQ(cache.get().mode, "new_outlook");
  EXPECT_EQ(asked, 2);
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
  std::vector<std::future<OutlookStatus>> callers;
  for (int caller = 0; caller < 4; ++caller) {
    callers.push_back(std::async(std::launch::async, [&cache] { return cache.get(); }));
  }
  release.set_value();
  for (auto& caller : callers) EXPECT_EQ(caller.get().mode, "legacy");
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace tavrin
