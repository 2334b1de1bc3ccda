// Wall times written by hand must read exactly as the date library writes them.
#include "util/local_time.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "support/environment_variable.h"

namespace tavrin {
namespace {

using namespace std::chrono;

TEST(LocalTime, IsoWallTextsMatchTheDateLibrarysFormat) {
  const date::local_days days[] = {
      date::local_days(date::year(2026) / date::March / 7),
      date::local_days(date::year(2024) / date::February / 29),
      date::local_days(date::year(1999) / date::December / 31),
      date::local_days(date::year(1) / date::January / 1),
  };
  for (const date::local_days day : days) {
    for (const seconds time : {seconds(0), hours(9) + minutes(5) + seconds(7), hours(24) - seconds(1)}) {
      const date::local_seconds wall = day + time;
      EXPECT_EQ(iso_wall_time(wall), date::format("%FT%T", wall));
    }
    EXPECT_EQ(iso_wall_date(day), date::format("%F", day));
  }
}

TEST(LocalTime, InstantsAreFormattedAsTheDateLibraryFormatsTheirWallTime) {
  test::ScopedEnvironmentVariable tz("TZ", "America/Chicago");
  const date::time_zone& chicago = *date::locate_zone("America/Chicago");
  // Across the change to daylight time, a leap day and a year's end.
  const sys_seconds instants[] = {
      date::sys_days(date::year(2026) / date::March / 8) + hours(7) + minutes(59) + seconds(59),
      date::sys_days(date::year(2026) / date::March / 8) + hours(8),
      date::sys_days(date::year(2024) / date::February / 29) + hours(23) + seconds(1),
      date::sys_days(date::year(2027) / date::January / 1) + hours(5) + minutes(30),
  };
  for (const sys_seconds instant : instants) {
    for (const char* format : {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %I:%M %p", "%H:%M:%S", "%A %j"}) {
      EXPECT_EQ(format_local_time(instant, format), date::format(format, chicago.to_local(instant)))
          << format;
    }
  }
}

}  // namespace
}  // namespace tavrin
