// The pure half of the Google Calendar client: Outlook date-times and the Google event body built
// from an Outlook event record.
#include <date/date.h>

#include <algorithm>
#include <array>
#include <sstream>

#include <nlohmann/json.hpp>

#include "google_calendar.h"
#include "outlook_event.h"
#include "platform/time_zone.h"
#include "recurrence.h"
#include "util/app_error.h"
#include "util/local_time.h"
#include "util/strings.h"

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

std::optional<date::local_seconds> parse_legacy_form(const std::string& text,
                                                     const LegacyForm& form) {
  std::istringstream stream(text);
  if (form.leading_weekday) {
    date::weekday ignored;
    stream >> date::parse("%A", ignored);
  }
  date::local_seconds value;
  stream >> date::parse(form.format, value);
  if (stream.fail() || stream.peek() != EOF) return std::nullopt;
  // %Y also takes fewer than four digits; a year Outlook writes never has them.
  if (date::year_month_day(date::floor<date::days>(value)).year() < date::year(1000)) {
    return std::nullopt;
  }
  return value;
}

// U+202F (narrow no-break space) and U+00A0 (no-break space) become plain spaces; the text is
// trimmed.
std::string normalise_spaces(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kNoBreakSpaces{"\u202f", "\u00a0"};
  std::string plain;
  while (!text.empty()) {
    const auto space =
        std::find_if(kNoBreakSpaces.begin(), kNoBreakSpaces.end(),
                     [&](std::string_view candidate) { return text.starts_with(candidate); });
    if (space != kNoBreakSpaces.end()) {
      plain += ' ';
      text.remove_prefix(space->size());
    } else {
      plain += text.front();
      text.remove_prefix(1);
    }
  }
  return std::string(trim(plain));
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
  if (all_day) return Json{{"date", iso_wall_date(date::floor<date::days>(wall))}};
  std::string stamp = iso_wall_time(wall);
  if (time.utc_offset) stamp += format_offset(*time.utc_offset);
  return Json{{"dateTime", stamp}, {"timeZone", timezone}};
}

bool is_native(const OutlookEvent& event) { return text_or_empty(event.source) == "native"; }

// Always sent, so that Google adds no reminder of its own when Outlook has none. Classic Outlook
// gives 0 minutes for a reminder time it cannot express, which is taken as no reminder.
Json reminders_for(const OutlookEvent& event) {
  const std::int64_t minutes = event.reminder_minutes.value_or(0);
  Json overrides = Json::array();
  if (flag(event.has_reminder) && (is_native(event) || minutes != 0)) {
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
    if (const std::string name = text_or_empty(attendee.name); !name.empty()) {
      entry["displayName"] = name;
    }
    if (text_or_empty(attendee.role).find("opt") != std::string::npos) entry["optional"] = true;
    entry["responseStatus"] = "accepted";
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace

OutlookDateTime parse_outlook_datetime(std::string_view text) {
  // Classic Outlook's usual forms first, by a scanner: the date library's parser works on streams,
  // and every event has two dates.
  if (const auto wall = try_parse_outlook_dt(text)) {
    return OutlookDateTime{std::chrono::local_seconds(wall->time_since_epoch()), std::nullopt};
  }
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
  body["reminders"] = reminders_for(event);

  if (copy_attendees) {
    if (event.attendees_complete == false) {
      throw AppError(
          "Outlook has not cached the complete attendee list; sync stopped to preserve the Google "
          "event.");
    }
    if (event.attendees && !event.attendees->empty()) {
      body["attendees"] = attendees_for(*event.attendees);
    }
  }
  return body;
}

}  // namespace tavrin
