// ISO 8601 texts of instants: the fraction only when not zero, offsets as +HH:MM, and parsing of
// the texts the reader receives.
#include "util/iso_time.h"

#include <gtest/gtest.h>

#include "util/app_error.h"

namespace tavrin {
namespace {

using namespace std::chrono;

Instant at(sys_days day, microseconds time) { return Instant(day.time_since_epoch()) + time; }

TEST(IsoTime, FormatsWithFractionOnlyWhenNotZero) {
  const sys_days day = sys_days(year(2026) / March / 7);
  EXPECT_EQ(format_iso_utc(at(day, hours(16) + minutes(5) + seconds(9))), "2026-03-07T16:05:09+00:00");
  EXPECT_EQ(format_iso_utc(at(day, microseconds(250000))), "2026-03-07T00:00:00.250000+00:00");
  EXPECT_EQ(format_iso_utc(at(day, -microseconds(1))), "2026-03-06T23:59:59.999999+00:00");
  EXPECT_EQ(format_iso_in_zone(at(day, hours(16)), "America/Chicago"), "2026-03-07T10:00:00-06:00");
  EXPECT_EQ(format_iso_in_zone(at(day, hours(16)), "Asia/Kolkata"), "2026-03-07T21:30:00+05:30");
  EXPECT_THROW(format_iso_in_zone(at(day, {}), "Mars/Olympus"), AppError);
}

TEST(IsoTime, ParsesOffsetsAndFractionsButNotLocalTimes) {
  const Instant expected = at(sys_days(year(2026) / March / 7), hours(16) + microseconds(500));
  for (const char* text : {"2026-03-07T16:00:00.000500+00:00", "2026-03-07T10:00:00.0005-06:00",
                           "2026-03-07T16:00:00.0005Z"}) {
    EXPECT_EQ(parse_iso_instant(text), expected) << text;
  }
  for (const char* text : {"2026-03-07T16:00:00", "2026-03-07", "yesterday", "2026-03-07T16:00:00+00:00x"}) {
    EXPECT_FALSE(parse_iso_instant(text)) << text;
  }
}

TEST(IsoTime, SecondsSince1970RoundToTheMicrosecond) {
  EXPECT_EQ(instant_from_seconds(1.0000004).time_since_epoch(), microseconds(1000000));
  EXPECT_EQ(instant_from_seconds(-0.5).time_since_epoch(), microseconds(-500000));
  EXPECT_DOUBLE_EQ(seconds_since_1970(Instant(microseconds(1500000))), 1.5);
}

}  // namespace
}  // namespace tavrin
