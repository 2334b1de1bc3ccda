// Times as Google's Calendar API writes and reads them: RFC 3339 instants with a mandatory
// offset, wall times in an IANA zone, all-day dates, and the stamps of `created` and `updated`.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace fake_google {

using Instant = std::chrono::sys_seconds;
// A wall-clock reading without its zone, counted in seconds as if it were UTC.
using WallClock = std::chrono::sys_seconds;

// "2026-01-05T09:00:00+01:00", "…Z" or with a fraction (ignored); nothing without an offset.
std::optional<Instant> parse_rfc3339(std::string_view text);
// "2026-01-05T09:00:00" (an optional offset is ignored) as a wall time in `zone`.
std::optional<Instant> parse_wall_time(std::string_view text, const std::string& zone);
// Midnight at the start of "YYYY-MM-DD" in `zone`.
std::optional<Instant> parse_day_start(std::string_view date, const std::string& zone);
// Whether `text` carries an offset ("Z" or "±hh:mm").
bool has_utc_offset(std::string_view text);
bool is_known_time_zone(const std::string& zone);

// Conversions between wall clocks of a known `zone` and instants. A wall time that occurs twice
// is taken at its earlier instant; one skipped by a change moves forward by the gap.
Instant to_instant(WallClock wall_clock, const std::string& zone);
WallClock to_wall_clock(Instant instant, const std::string& zone);

// `instant` in `zone` with that zone's offset, "Z" for the zone UTC.
std::string format_rfc3339(Instant instant, const std::string& zone);
// The form of `created` and `updated`: UTC with milliseconds, "2026-01-05T08:00:00.123Z".
std::string format_stamp(std::chrono::system_clock::time_point instant);
// "20260105T080000Z", the suffix of a recurring event's instance ids.
std::string format_compact_utc(Instant instant);

}  // namespace fake_google
