// The local time zone follows TZ like the C library does, so that date arithmetic in local time and
// localtime_r agree.
#include "util/local_time.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <date/tz.h>
#include <gtest/gtest.h>

namespace tavrin {
namespace {

class ScopedTz {
 public:
  explicit ScopedTz(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", value, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(LocalTime, ZoneFollowsTzAndFallsBackToTheSystemSetting) {
  {
    const ScopedTz tz("America/New_York");
    EXPECT_EQ(local_time_zone().name(), "America/New_York");
  }
  {
    const ScopedTz tz(":Asia/Tokyo");
    EXPECT_EQ(local_time_zone().name(), "Asia/Tokyo");
  }
  {
    const ScopedTz tz("CET-1CEST");
    EXPECT_EQ(local_time_zone().name(), date::current_zone()->name());
  }
}

}  // namespace
}  // namespace tavrin
