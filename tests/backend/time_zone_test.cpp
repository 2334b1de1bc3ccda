// The machine's IANA zone name from its clues, in their order of precedence.
#include "platform/time_zone.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "support/environment_variable.h"

namespace tavrin {
namespace {

TEST(TimeZone, TakesTheFirstClueThatNamesAZone) {
  struct Case {
    TimeZoneClues clues;
    const char* expected;
  };
  const std::string berlin_link = "/var/db/timezone/zoneinfo/Europe/Berlin";
  const Case cases[] = {
      {{"Asia/Tokyo", berlin_link, "JST", ""}, "Asia/Tokyo"},
      {{":America/Denver", berlin_link, "", ""}, "America/Denver"},
      {{"/usr/share/zoneinfo/Europe/Paris", std::nullopt, "", ""}, "Europe/Paris"},
      // A TZ that names no zone of the database gives way to the link.
      {{"CET-1CEST", berlin_link, "CET", "CEST"}, "Europe/Berlin"},
      {{"", "../usr/share/zoneinfo/America/Argentina/Buenos_Aires", "", ""}, "America/Argentina/Buenos_Aires"},
      {{std::nullopt, "/etc/localtime.bak", "PST", "PDT"}, "America/Los_Angeles"},
      {{std::nullopt, std::nullopt, "XYZ", "EDT"}, "America/New_York"},
      {{std::nullopt, std::nullopt, "AKST", "AKDT"}, "America/Anchorage"},
      {{std::nullopt, std::nullopt, "GMT", "BST"}, "UTC"},
      {{std::nullopt, std::nullopt, "CET", "CEST"}, "America/Chicago"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iana_timezone_from(c.clues), c.expected)
        << c.clues.tz_variable.value_or("-") << " " << c.clues.localtime_link.value_or("-");
  }
}

TEST(TimeZone, LocalZoneFollowsTheProcesssTz) {
  // Asked twice each: a kept answer must not outlive the TZ it came from.
  for (const char* zone : {"Asia/Tokyo", "Europe/Paris", "Asia/Tokyo"}) {
    test::ScopedEnvironmentVariable tz("TZ", zone);
    EXPECT_EQ(local_iana_timezone(), zone);
    EXPECT_EQ(local_iana_timezone(), zone);
  }
  test::ScopedEnvironmentVariable tz("TZ", "Nowhere/Special");
  EXPECT_NE(local_iana_timezone(), "Nowhere/Special");
}

TEST(TimeZone, LocalArithmeticZoneFollowsTzWhenItNamesAZone) {
  struct Case {
    const char* tz;
    std::string expected;
  };
  for (const Case& c : {Case{"America/New_York", "America/New_York"}, Case{":Asia/Tokyo", "Asia/Tokyo"},
                        Case{"CET-1CEST", date::current_zone()->name()}}) {
    test::ScopedEnvironmentVariable tz("TZ", c.tz);
    EXPECT_EQ(local_time_zone().name(), c.expected) << c.tz;
  }
}

}  // namespace
}  // namespace tavrin
