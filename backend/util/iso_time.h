// ISO 8601 texts of instants, as the New Outlook records carry them: the extended form with
// seconds, a six-digit fraction only when it is not zero, and the offset as +HH:MM.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// A point in time at the precision New Outlook's dates carry.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// "2026-03-07T16:05:09+00:00", "2026-03-07T16:05:09.250000+00:00".
std::string format_iso_utc(Instant instant);

// The same form with the offset that the IANA zone `zone_name` has at `instant`, for example
// "2026-03-07T10:05:09-06:00". Throws AppError for an unknown zone.
std::string format_iso_in_zone(Instant instant, std::string_view zone_name);

// An ISO 8601 date-time with an offset (+HH:MM, -HH:MM or Z) and an optional fraction of a second;
// nothing when the text is not one.
std::optional<Instant> parse_iso_instant(std::string_view text);

// Seconds since 1970 (as Foundation's dates give them), rounded to the microsecond.
Instant instant_from_seconds(double seconds);
double seconds_since_1970(Instant instant);

}  // namespace tavrin
