/*
 * Converts between the API's time texts and instants counted in whole seconds. One parser,
 * parse_date_time, serves every reader: parse_rfc3339 needs the offset it finds, parse_wall_time
 * replaces it with a zone's, and has_utc_offset only asks for it. Functions that take text return
 * nothing on bad input or an unknown zone, whereas to_instant and to_wall_clock let the zone
 * lookup throw, so their zone must be known beforehand.
 */
#include "event_time.h"

#include <regex>

#include <date/date.h>
#include <date/tz.h>

namespace fake_google {
namespace {

using namespace std::chrono;

// An empty offset means that the text had none, which differs from the zero offset of "Z".
struct ParsedDateTime {
  date::local_seconds time;
  std::optional<seconds> offset;  // east of UTC
};

int number(const std::csub_match& match) { return std::stoi(match.str()); }

std::optional<ParsedDateTime> parse_date_time(std::string_view text) {
  static const std::regex pattern(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-]\d{2}:\d{2})?$)");
  std::cmatch match;
  if (!std::regex_match(text.begin(), text.end(), match, pattern)) return std::nullopt;
  const date::year_month_day day{date::year{number(match[1])}, date::month(number(match[2])),
                                  date::day(number(match[3]))};
  const int hour = number(match[4]), minute = number(match[5]), second = number(match[6]);
  // The pattern only counts digits, so ranges are checked here: February 30, hour 24 and second 60
  // are all refused. A fraction was matched but is dropped.
  if (!day.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  ParsedDateTime wall{date::local_days{day} + hours{hour} + minutes{minute} + seconds{second}, {}};
  if (match[8].matched) {
    const std::string offset = match[8].str();
    if (offset == "Z" || offset == "z") {
      wall.offset = seconds{0};
    } else {
      const int offset_hours = std::stoi(offset.substr(1, 2));
      const int offset_minutes = std::stoi(offset.substr(4, 2));
      if (offset_hours > 23 || offset_minutes > 59) return std::nullopt;
      const seconds magnitude = hours{offset_hours} + minutes{offset_minutes};
      // The sign applies to hours and minutes together: "-05:30" is minus 19800 seconds, not minus
      // 5 hours plus 30 minutes.
      wall.offset = offset[0] == '-' ? -magnitude : magnitude;
    }
  }
  return wall;
}

// locate_zone throws for an unknown name; null lets callers treat that as ordinary bad input.
const date::time_zone* find_zone(const std::string& zone) {
  try {
    return date::locate_zone(zone);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The offset in force before a change decides, which gives the rules of to_instant().
Instant wall_to_instant(date::local_seconds wall, const date::time_zone& zone) {
  // In Europe/Berlin, 02:30 on 2026-03-29 is skipped; the earlier +01:00 gives 01:30 UTC, which
  // reads 03:30 there. On 2026-10-25 02:30 occurs twice, and the earlier +02:00 picks 00:30 UTC,
  // the first of the two.
  return Instant{wall.time_since_epoch() - zone.get_info(wall).first.offset};
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view text) {
  const auto wall = parse_date_time(text);
  if (!wall || !wall->offset) return std::nullopt;
  return Instant{wall->time.time_since_epoch() - *wall->offset};
}

std::optional<Instant> parse_wall_time(std::string_view text, const std::string& zone) {
  const auto wall = parse_date_time(text);
  const auto* time_zone = find_zone(zone);
  if (!wall || !time_zone) return std::nullopt;
  return wall_to_instant(wall->time, *time_zone);
}

std::optional<Instant> parse_day_start(std::string_view date, const std::string& zone) {
  return parse_wall_time(std::string(date) + "T00:00:00", zone);
}

bool has_utc_offset(std::string_view text) {
  const auto wall = parse_date_time(text);
  return wall && wall->offset;
}

bool is_known_time_zone(const std::string& zone) { return find_zone(zone) != nullptr; }

Instant to_instant(WallClock wall_clock, const std::string& zone) {
  return wall_to_instant(date::local_seconds{wall_clock.time_since_epoch()}, *date::locate_zone(zone));
}

WallClock to_wall_clock(Instant instant, const std::string& zone) {
  const auto local = date::make_zoned(date::locate_zone(zone), instant).get_local_time();
  return WallClock{local.time_since_epoch()};
}

std::string format_rfc3339(Instant instant, const std::string& zone) {
  const auto* time_zone = find_zone(zone);
  // An unknown zone also falls back to the UTC form instead of failing.
  if (!time_zone || zone == "UTC") return date::format("%FT%TZ", instant);
  return date::format("%FT%T%Ez", date::make_zoned(time_zone, instant));
}

std::string format_stamp(system_clock::time_point instant) {
  // The clock may tick finer than milliseconds, and %T prints as many digits as the type holds, so
  // flooring fixes the fraction at three.
  return date::format("%FT%TZ", floor<milliseconds>(instant));
}

std::string format_compact_utc(Instant instant) { return date::format("%Y%m%dT%H%M%SZ", instant); }

}  // namespace fake_google
