/*
 * Works out which zone a recurring series repeats in and turns the iCalendar date texts of its
 * rule and exceptions into wall times of that zone. A TZID is resolved to a zone, the record's
 * zone and the machine's are paired in a clock, and the reader takes its default zone, its
 * fallback and its target zone from that clock. Conversions between two zones go through the
 * instant in UTC that the first one's wall time denotes. Text that matches no form gives an empty
 * result, not an exception.
 */
#include "recurrence_zone.h"

#include <array>
#include <sstream>
#include <string>
#include <utility>

#include <date/tz.h>

#include "platform/time_zone.h"

namespace tavrin {
namespace {

using date::local_days;
using date::local_seconds;

// Outlook for Mac writes the zone names of Windows in TZIDs; these are the common ones, each
// with the zone the Unicode CLDR gives it for its region "001".
constexpr std::array<std::pair<std::string_view, std::string_view>, 36> WINDOWS_ZONES = {{
    {"Dateline Standard Time", "Etc/GMT+12"},
    {"Hawaiian Standard Time", "Pacific/Honolulu"},
    {"Alaskan Standard Time", "America/Anchorage"},
    {"Pacific Standard Time", "America/Los_Angeles"},
    {"US Mountain Standard Time", "America/Phoenix"},
    {"Mountain Standard Time", "America/Denver"},
    {"Central Standard Time", "America/Chicago"},
    {"Canada Central Standard Time", "America/Regina"},
    {"Central America Standard Time", "America/Guatemala"},
    {"Mexico Standard Time", "America/Mexico_City"},
    {"Eastern Standard Time", "America/New_York"},
    {"Atlantic Standard Time", "America/Halifax"},
    {"Newfoundland Standard Time", "America/St_Johns"},
    {"E. South America Standard Time", "America/Sao_Paulo"},
    {"UTC", "Etc/UTC"},
    {"GMT Standard Time", "Europe/London"},
    {"Greenwich Standard Time", "Atlantic/Reykjavik"},
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"Romance Standard Time", "Europe/Paris"},
    {"Central Europe Standard Time", "Europe/Budapest"},
    {"Central European Standard Time", "Europe/Warsaw"},
    {"GTB Standard Time", "Europe/Bucharest"},
    {"FLE Standard Time", "Europe/Kiev"},
    {"E. Europe Standard Time", "Europe/Chisinau"},
    {"Israel Standard Time", "Asia/Jerusalem"},
    {"South Africa Standard Time", "Africa/Johannesburg"},
    {"Turkey Standard Time", "Europe/Istanbul"},
    {"Russian Standard Time", "Europe/Moscow"},
    {"Arabian Standard Time", "Asia/Dubai"},
    {"India Standard Time", "Asia/Kolkata"},
    {"China Standard Time", "Asia/Shanghai"},
    {"Singapore Standard Time", "Asia/Singapore"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"Korea Standard Time", "Asia/Seoul"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"New Zealand Standard Time", "Pacific/Auckland"},
}};

template <typename Time>
std::optional<Time> parse_exactly(std::string_view text, const char* format) {
  std::istringstream in{std::string(text)};
  Time time{};
  in >> date::parse(format, time);
  // Both tests are needed: peek() also reports the end on a stream that has already failed, and a
  // successful parse may leave characters unread.
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return time;
}

// "YYYYMMDD" as its midnight, with `date_only` set; "YYYYMMDDTHHMMSS" as it is.
std::optional<SeriesTime> read_wall_time(std::string_view value) {
  // The length picks the format, so a date with a truncated time such as "20260105T09" matches
  // neither.
  if (value.size() == 8) {
    const auto day = parse_exactly<local_days>(value, "%Y%m%d");
    if (day) return SeriesTime{*day, true};
  } else if (value.size() == 15) {
    const auto time = parse_exactly<local_seconds>(value, "%Y%m%dT%H%M%S");
    if (time) return SeriesTime{*time, false};
  }
  return std::nullopt;
}

// The same zone twice is no conversion: a wall time in a daylight saving gap stays as it is.
template <typename Duration>
date::local_time<Duration> between(const date::time_zone& from, const date::time_zone& to,
                                   date::local_time<Duration> time) {
  // Going through UTC would turn 02:30, in a gap from 02:00 to 03:00, into 03:00.
  if (&from == &to) return time;
  return to.to_local(from.to_sys(time, date::choose::earliest));
}

}  // namespace

// The table is searched first, with exact case, and a hit is final: if the mapped zone is not
// found, the original name is not tried.
const date::time_zone* zone_of_tzid(std::string_view tzid) {
  for (const auto& [windows, iana] : WINDOWS_ZONES) {
    if (windows == tzid) return find_time_zone(iana);
  }
  return tzid.empty() ? nullptr : find_time_zone(tzid);
}

// The clock keeps the addresses of both zones, so `machine` must outlive it.
SeriesClock SeriesClock::of(const OutlookEvent& record, const date::time_zone& machine) {
  const date::time_zone* zone = zone_of_tzid(text_or_empty(record.timezone));
  return {zone ? *zone : machine, machine};
}

LocalTime SeriesClock::to_series(LocalTime machine_time) const {
  return between(*machine_, *series_, machine_time);
}

// Not an exact inverse of to_series: with a Berlin series and a UTC machine, 01:30 on October 25,
// 2026 becomes 02:30, which occurs twice that night, and comes back as 00:30.
local_seconds SeriesClock::to_machine(local_seconds series_time) const {
  return between(*series_, *machine_, series_time);
}

std::optional<SeriesTime> read_series_time(std::string_view text, const SeriesClock& clock) {
  const date::time_zone* zone = &clock.series_zone();
  if (text.starts_with("TZID=")) {
    // "TZID=" holds no colon, so one found here is at index 5 or later and the length below cannot
    // wrap around.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const date::time_zone* named = zone_of_tzid(text.substr(5, colon - 5));
    zone = named ? named : &clock.machine_zone();
    text.remove_prefix(colon + 1);
  }
  // The "Z" outranks a TZID prefix: the zone named there is not used for an instant.
  if (text.ends_with('Z') && text.size() == 16) {
    const auto instant = parse_exactly<local_seconds>(text.substr(0, 15), "%Y%m%dT%H%M%S");
    if (!instant) return std::nullopt;
    // The digits were parsed as a local time but count UTC seconds, so they are relabelled before
    // conversion: "20260105T080000Z" gives 09:00 in Berlin.
    return SeriesTime{clock.series_zone().to_local(date::sys_seconds{instant->time_since_epoch()})};
  }
  std::optional<SeriesTime> time = read_wall_time(text);
  // A bare date keeps its day in whatever zone it was named; converting midnight in Berlin to New
  // York would move it to 18:00 the day before.
  if (time && !time->date_only) {
    time->wall_time = between(*zone, clock.series_zone(), time->wall_time);
  }
  return time;
}

}  // namespace tavrin
