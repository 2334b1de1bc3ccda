// The pure half of the Google Calendar client: Outlook date-times, the machine's IANA time zone,
// and the Google event body built from an Outlook event record.
#include <date/date.h>
#include <date/tz.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "google_calendar.h"
#include "outlook_event.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

using Json = nlohmann::ordered_json;

// ---- Outlook date-times ----

std::optional<OutlookDateTime> parse_iso_datetime(const std::string& text) {
  enum class Offset { parsed, utc, none };
  struct IsoForm {
    const char* format;
    Offset offset;
  };
  static constexpr std::array<IsoForm, 4> kForms{{{"%FT%T%Ez", Offset::parsed},
                                                  {"%FT%T%z", Offset::parsed},
                                                  {"%FT%TZ", Offset::utc},
                                                  {"%FT%T", Offset::none}}};
  for (const IsoForm& form : kForms) {
    std::istringstream stream(text);
    date::local_time<std::chrono::microseconds> value;
    std::chrono::minutes offset{0};
    stream >> date::parse(form.format, value, offset);
    if (stream.fail() || stream.peek() != EOF) continue;
    OutlookDateTime parsed{
        std::chrono::local_seconds(date::floor<std::chrono::seconds>(value).time_since_epoch()),
        std::nullopt};
    if (form.offset == Offset::parsed) parsed.utc_offset = offset;
    if (form.offset == Offset::utc) parsed.utc_offset = std::chrono::minutes(0);
    return parsed;
  }
  return std::nullopt;
}

// The forms AppleScript gives for a date, tried in order. A leading weekday is read on its own so
// that the date library does not check it against the date. A blank in a format matches any run
// of white space, so texts with doubled or odd spacing parse like clean ones.
struct LegacyForm {
  bool leading_weekday;
  const char* format;
};
constexpr std::array<LegacyForm, 5> kLegacyForms{{
    {true, ", %B %d, %Y at %I:%M:%S %p"},
    {true, ", %B %d, %Y at %H:%M:%S"},
    {false, "%m/%d/%Y %I:%M:%S %p"},
    {false, "%m/%d/%Y %H:%M:%S"},
    {false, "%Y-%m-%d %H:%M:%S"},
}};

std::optional<date::local_seconds> parse_legacy_form(const std::string& text, const LegacyForm& form) {
  std::istringstream stream(text);
  if (form.leading_weekday) {
    date::weekday ignored;
    stream >> date::parse("%A", ignored);
  }
  date::local_seconds value;
  stream >> date::parse(form.format, value);
  if (stream.fail() || stream.peek() != EOF) return std::nullopt;
  // %Y also takes fewer than four digits; a year Outlook writes never has them.
  if (date::year_month_day(date::floor<date::days>(value)).year() < date::year(1000)) return std::nullopt;
  return value;
}

// U+202F (narrow no-break space) and U+00A0 (no-break space) become plain spaces; the text is
// trimmed.
std::string normalise_spaces(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kNoBreakSpaces{"\u202f", "\u00a0"};
  std::string plain;
  while (!text.empty()) {
    bool replaced = false;
    for (const std::string_view space : kNoBreakSpaces) {
      if (text.starts_with(space)) {
        plain += ' ';
        text.remove_prefix(space.size());
        replaced = true;
      }
    }
    if (!replaced) {
      plain += text.front();
      text.remove_prefix(1);
    }
  }
  const auto first = plain.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  return plain.substr(first, plain.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// ---- Body ----

std::string format_offset(std::chrono::minutes offset) {
  const char sign = offset < std::chrono::minutes(0) ? '-' : '+';
  const auto magnitude = offset < std::chrono::minutes(0) ? -offset : offset;
  char text[8];
  std::snprintf(text, sizeof text, "%c%02d:%02d", sign, static_cast<int>(magnitude.count() / 60),
                static_cast<int>(magnitude.count() % 60));
  return text;
}

Json event_time(const OutlookDateTime& time, bool all_day, const std::string& timezone) {
  const date::local_seconds wall(time.wall_time.time_since_epoch());
  if (all_day) return Json{{"date", date::format("%F", date::floor<date::days>(wall))}};
  std::string stamp = date::format("%FT%T", wall);
  if (time.utc_offset) stamp += format_offset(*time.utc_offset);
  return Json{{"dateTime", stamp}, {"timeZone", timezone}};
}

bool is_native(const OutlookEvent& event) { return text_or_empty(event.source) == "native"; }

std::optional<Json> reminders_for(const OutlookEvent& event) {
  const std::int64_t minutes = event.reminder_minutes.value_or(0);
  Json overrides = Json::array();
  if (is_native(event)) {
    // Always sent, so that Google shows no reminder of its own when Outlook has none.
    if (flag(event.has_reminder)) overrides.push_back(Json{{"method", "popup"}, {"minutes", minutes}});
  } else {
    if (!flag(event.has_reminder) || minutes == 0) return std::nullopt;
    overrides.push_back(Json{{"method", "popup"}, {"minutes", minutes}});
  }
  return Json{{"useDefault", false}, {"overrides", std::move(overrides)}};
}

Json attendees_for(const std::vector<OutlookAttendee>& attendees) {
  Json list = Json::array();
  for (const OutlookAttendee& attendee : attendees) {
    const std::string email = text_or_empty(attendee.email);
    if (email.empty()) continue;
    Json entry{{"email", mask_attendee_address(email)}};
    if (const std::string name = text_or_empty(attendee.name); !name.empty()) entry["displayName"] = name;
    if (text_or_empty(attendee.role).find("opt") != std::string::npos) entry["optional"] = true;
    entry["responseStatus"] = "accepted";
    list.push_back(std::move(entry));
  }
  return list;
}

// ---- Time zone ----

const std::map<std::string, std::string, std::less<>>& zones_by_abbreviation() {
  static const std::map<std::string, std::string, std::less<>> kZones{
      {"CST", "America/Chicago"},     {"CDT", "America/Chicago"},
      {"EST", "America/New_York"},    {"EDT", "America/New_York"},
      {"MST", "America/Denver"},      {"MDT", "America/Denver"},
      {"PST", "America/Los_Angeles"}, {"PDT", "America/Los_Angeles"},
      {"AKST", "America/Anchorage"},  {"AKDT", "America/Anchorage"},
      {"HST", "Pacific/Honolulu"},    {"UTC", "UTC"},
      {"GMT", "UTC"}};
  return kZones;
}

std::optional<std::string> zone_after_zoneinfo(const std::string& path) {
  static constexpr std::string_view kMarker = "/zoneinfo/";
  const auto found = path.rfind(kMarker);
  if (found == std::string::npos) return std::nullopt;
  return path.substr(found + kMarker.size());
}

// TZ=":Europe/Berlin", TZ="Europe/Berlin" and TZ="/usr/share/zoneinfo/Europe/Berlin" all name a
// zone; a POSIX rule such as "CET-1CEST" does not.
std::optional<std::string> zone_of_tz_variable(std::string value) {
  if (value.starts_with(':')) value.erase(0, 1);
  const std::string name = zone_after_zoneinfo(value).value_or(value);
  if (name.empty()) return std::nullopt;
  try {
    date::locate_zone(name);
    return name;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> localtime_link_target() {
  char target[4096];
  const ssize_t length = ::readlink("/etc/localtime", target, sizeof target - 1);
  if (length <= 0) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(length));
}

}  // namespace

OutlookDateTime parse_outlook_datetime(std::string_view text) {
  if (auto iso = parse_iso_datetime(std::string(text))) return *iso;
  const std::string plain = normalise_spaces(text);
  for (const LegacyForm& form : kLegacyForms) {
    if (const auto wall = parse_legacy_form(plain, form)) {
      return OutlookDateTime{std::chrono::local_seconds(wall->time_since_epoch()), std::nullopt};
    }
  }
  throw AppError("Cannot parse datetime: " + plain);
}

std::string mask_attendee_address(const std::string& address) {
  // The reserved top-level domain "invalid" (RFC 2606) never receives mail.
  if (address.find('@') == std::string::npos) return address;
  return address + ".invalid";
}

GoogleEvent build_event_body(const OutlookEvent& event, bool copy_attendees) {
  const std::string timezone = local_iana_timezone();
  const bool all_day = flag(event.all_day);
  const OutlookDateTime start = parse_outlook_datetime(text_or_empty(event.start_time));
  const OutlookDateTime end = parse_outlook_datetime(text_or_empty(event.end_time));

  Json body = Json::object();
  body["summary"] = text_or_empty(event.subject);
  const std::string location = text_or_empty(event.location);
  body["location"] = location == "missing value" ? "" : location;
  body["start"] = event_time(start, all_day, timezone);
  body["end"] = event_time(end, all_day, timezone);
  if (flag(event.is_private)) {
    body["visibility"] = "private";
  } else if (is_native(event)) {
    body["visibility"] = "default";
  }
  body["transparency"] = text_or_empty(event.free_busy) == "free" ? "transparent" : "opaque";
  if (auto reminders = reminders_for(event)) body["reminders"] = std::move(*reminders);

  if (copy_attendees) {
    if (event.attendees_complete == false) {
      throw AppError(
          "Outlook has not cached the complete attendee list; sync stopped to preserve the Google "
          "event.");
    }
    if (event.attendees && !event.attendees->empty()) body["attendees"] = attendees_for(*event.attendees);
  }
  return body;
}

std::string choose_iana_timezone(const TimeZoneClues& clues) {
  if (clues.tz_variable) {
    if (auto zone = zone_of_tz_variable(*clues.tz_variable)) return *zone;
  }
  if (clues.localtime_target) {
    if (auto zone = zone_after_zoneinfo(*clues.localtime_target)) return *zone;
  }
  for (const std::string& abbreviation : clues.abbreviations) {
    const auto& zones = zones_by_abbreviation();
    if (const auto found = zones.find(abbreviation); found != zones.end()) return found->second;
  }
  return std::string(FALLBACK_TIMEZONE);
}

std::string local_iana_timezone() {
  TimeZoneClues clues;
  if (const char* tz = std::getenv("TZ")) clues.tz_variable = tz;
  clues.localtime_target = localtime_link_target();
  ::tzset();
  clues.abbreviations = {tzname[0], tzname[1]};
  return choose_iana_timezone(clues);
}

}  // namespace tavrin
