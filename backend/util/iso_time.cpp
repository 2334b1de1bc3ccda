/*
 * Writes microsecond instants as ISO 8601 text and reads them back. Both formatters end in
 * format_with_offset, which shifts the instant by an offset and prints the shifted clock with that
 * offset behind it. The zone form looks the offset up for the instant being printed, so it follows
 * daylight saving. Parsing chooses one of two formats by whether the text ends in Z, and
 * parse_with applies it to the whole text.
 */
#include "util/iso_time.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include <date/date.h>
#include <date/tz.h>

#include "util/app_error.h"

namespace tavrin {
namespace {

std::string format_with_offset(Instant instant, std::chrono::seconds offset) {
  // The calendar fields below then read as local time: 16:05:09 UTC with an offset of -21600 s
  // becomes 10:05:09.
  const auto local = instant + offset;
  // floor, unlike a truncating cast, keeps the time of day non-negative for instants before 1970.
  const auto day = std::chrono::floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss time(local - day);
  char text[48];
  int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d",
                             static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                             static_cast<unsigned>(ymd.day()), static_cast<int>(time.hours().count()),
                             static_cast<int>(time.minutes().count()),
                             static_cast<int>(time.seconds().count()));
  if (const auto fraction = time.subseconds().count(); fraction != 0) {
    length += std::snprintf(text + length, sizeof text - length, ".%06d", static_cast<int>(fraction));
  }
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(offset).count();
  // The sign is printed on its own: -19800 s is -330 minutes, so 330 / 60 and 330 % 60 give
  // "-05:30".
  const auto magnitude = minutes < 0 ? -minutes : minutes;
  std::snprintf(text + length, sizeof text - length, "%c%02d:%02d", minutes < 0 ? '-' : '+',
                static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
  return text;
}

std::optional<Instant> parse_with(std::string_view text, const char* format) {
  std::istringstream stream{std::string(text)};
  Instant instant;
  stream >> date::parse(format, instant);
  // Anything left after a valid date-time makes the text invalid.
  if (stream.fail() || stream.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return instant;
}

}  // namespace

std::string format_iso_utc(Instant instant) { return format_with_offset(instant, {}); }

std::string format_iso_in_zone(Instant instant, std::string_view zone_name) {
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(zone_name);
  } catch (const std::exception&) {
    throw AppError("Unknown time zone: " + std::string(zone_name) + ".");
  }
  return format_with_offset(instant, zone->get_info(instant).offset);
}

std::optional<Instant> parse_iso_instant(std::string_view text) {
  // %Ez reads +HH:MM; a trailing Z is UTC. %T takes an optional fraction at this precision.
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) {
    text.remove_suffix(1);
    return parse_with(text, "%FT%T");
  }
  return parse_with(text, "%FT%T%Ez");
}

Instant instant_from_seconds(double seconds) {
  // Rounds, because the product can land just below the whole microsecond.
  return Instant(std::chrono::microseconds(std::llround(seconds * 1e6)));
}

double seconds_since_1970(Instant instant) {
  return static_cast<double>(instant.time_since_epoch().count()) / 1e6;
}

}  // namespace tavrin
