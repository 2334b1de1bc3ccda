#include "outlook_calendar.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <system_error>
#include <utility>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "ical_fragments.h"
#include "outlook_interface.h"
#include "outlook_native.h"
#include "recurrence.h"
#include "platform/mac_tools.h"
#include "platform/process_runner.h"
#include "platform/time_zone.h"
#include "util/app_error.h"
#include "util/strings.h"

namespace tavrin {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kAppleScriptTimeLimit = 120s;
constexpr auto kPreferenceTimeLimit = 5s;
constexpr auto kOpenTimeLimit = 15s;

// How the scripts carry Outlook's texts whole, whatever they hold: fields are separated by the
// unit separator (U+001F) and every row ends with the record separator (U+001E). Inside a text,
// each of those two marks and the escape mark itself (data link escape, U+0010) is written as the
// escape mark followed by the mark's caret letter ("_", "^", "P"), so a raw mark in an answer is
// always structure. Control characters are used because each is a character of its own for
// AppleScript, which finds and counts text by composed character sequences: a mark can never be
// merged into a neighbouring character and missed, whatever text surrounds it.
constexpr char kFieldMark = '\x1f';
constexpr char kRowMark = '\x1e';
constexpr char kEscapeMark = '\x10';
constexpr std::size_t kListingFieldCount = 4;
constexpr std::size_t kEventFieldCount = 16;

constexpr std::string_view kNotInstalled = "Microsoft Outlook is not installed.";
constexpr std::string_view kModeUnverifiedForSync =
    "Sync stopped: Outlook's active mode could not be verified. Calendar reads may contain "
    "outdated data. Open Outlook and check again.";
constexpr std::string_view kLegacyCalendarWhileNewOutlook =
    "This job still refers to a Legacy Outlook calendar. Migrate its event mappings before "
    "syncing. Google events are preserved.";

// The handlers that write rows in the form described at kFieldMark. They change AppleScript's
// text item delimiters, which rowText restores; joining a list of rows once keeps the answer's
// building linear in its length.
constexpr std::string_view kRowHandlers = R"(
on rowText(fieldTexts)
  set savedDelimiters to AppleScript's text item delimiters
  set escapedTexts to {}
  repeat with fieldText in fieldTexts
    set end of escapedTexts to escapedText(contents of fieldText)
  end repeat
  set AppleScript's text item delimiters to character id 31
  set joinedText to (escapedTexts as text) & (character id 30)
  set AppleScript's text item delimiters to savedDelimiters
  return joinedText
end rowText

on escapedText(fieldText)
  set fieldText to replacedText(fieldText, character id 16, (character id 16) & "P")
  set fieldText to replacedText(fieldText, character id 31, (character id 16) & "_")
  return replacedText(fieldText, character id 30, (character id 16) & "^")
end escapedText

on replacedText(theText, found, replacement)
  set AppleScript's text item delimiters to found
  set pieces to text items of theText
  set AppleScript's text item delimiters to replacement
  return pieces as text
end replacedText

on concatenated(rows)
  set savedDelimiters to AppleScript's text item delimiters
  set AppleScript's text item delimiters to ""
  set answer to rows as text
  set AppleScript's text item delimiters to savedDelimiters
  return answer
end concatenated
)";

// Values are turned into text inside the `tell` block, where Outlook's terminology gives its
// enumerations (the free busy status) their names rather than raw codes. The account address is
// guarded because a calendar need not belong to an account.
constexpr std::string_view kListCalendarsRun = R"(on run
  set rows to {}
  tell application "Microsoft Outlook"
    repeat with c in (every calendar)
      set calendarName to (name of c) as text
      set calendarId to (id of c) as text
      set eventCount to (count of (every calendar event of c)) as text
      set accountAddress to ""
      try
        set theAddress to email address of (account of c)
        if theAddress is not missing value then set accountAddress to theAddress as text
      end try
      set end of rows to {calendarId, calendarName, eventCount, accountAddress}
    end repeat
  end tell
  set rowTexts to {}
  repeat with calendarRow in rows
    set end of rowTexts to rowText(contents of calendarRow)
  end repeat
  return concatenated(rowTexts)
end run
)";

// Four flags are read through an its-reference so that AppleScript takes their names as
// properties of the event ("is private" would otherwise start with the operator "is"). The
// iCalendar text is guarded: an event whose text cannot be read still gives its row.
constexpr std::string_view kEventRowHandler = R"(
on eventRow(e)
  tell application "Microsoft Outlook"
    set fieldValues to {id of e, subject of e, location of e, start time of e, end time of e, organizer of e, free busy status of e, (its is private) of e, (its all day flag) of e, has reminder of e, reminder time of e, category of e, modification date of e, (its is recurring) of e, (its is occurrence) of e}
    set fieldTexts to {}
    repeat with fieldValue in fieldValues
      set end of fieldTexts to (contents of fieldValue) as text
    end repeat
    set icalText to ""
    try
      set icalText to (icalendar data of e) as text
    end try
  end tell
  set end of fieldTexts to icalText
  return rowText(fieldTexts)
end eventRow
)";

// The day is set to 1 first: setting the month of a date on the 31st to a 30-day month would
// roll it over into the next month.
constexpr std::string_view kParseDateHandler = R"(
on parseDate(dateText)
  set savedDelimiters to AppleScript's text item delimiters
  set AppleScript's text item delimiters to "-"
  set dateParts to text items of dateText
  set AppleScript's text item delimiters to savedDelimiters
  set theDate to current date
  set day of theDate to 1
  set year of theDate to (item 1 of dateParts) as integer
  set month of theDate to (item 2 of dateParts) as integer
  set day of theDate to (item 3 of dateParts) as integer
  set hours of theDate to 0
  set minutes of theDate to 0
  set seconds of theDate to 0
  return theDate
end parseDate
)";

// Outlook selects by whole days: every event that touches the days from 00:00 of the first date
// to 00:00 of the second, which the caller sets to the day after the window's last. The exact
// bounds are applied to the answer, as the New Outlook reader applies them.
constexpr std::string_view kEventsInWindowRun = R"(on run argv
  set calendarId to (item 1 of argv) as integer
  set startDate to parseDate(item 2 of argv)
  set endDate to parseDate(item 3 of argv)
  tell application "Microsoft Outlook"
    set cal to calendar id calendarId
    set selectedEvents to every calendar event of cal whose start time < endDate and end time >= startDate
  end tell
  set rows to {}
  repeat with e in selectedEvents
    set end of rows to eventRow(contents of e)
  end repeat
  return concatenated(rows)
end run
)";

// A series' changed occurrences come with its master, whatever their dates: one moved out of the
// window must still replace the occurrence it was made from.
constexpr std::string_view kRecurringSeriesRun = R"(on run argv
  set calendarId to (item 1 of argv) as integer
  tell application "Microsoft Outlook"
    set cal to calendar id calendarId
    set selectedEvents to every calendar event of cal whose (its is recurring) = true or (its is occurrence) = true
  end tell
  set rows to {}
  repeat with e in selectedEvents
    set end of rows to eventRow(contents of e)
  end repeat
  return concatenated(rows)
end run
)";

const std::string& list_calendars_script() {
  static const std::string script = std::string(kListCalendarsRun) + std::string(kRowHandlers);
  return script;
}

const std::string& events_in_window_script() {
  static const std::string script = std::string(kEventsInWindowRun) +
                                    std::string(kParseDateHandler) +
                                    std::string(kEventRowHandler) + std::string(kRowHandlers);
  return script;
}

const std::string& recurring_series_script() {
  static const std::string script = std::string(kRecurringSeriesRun) +
                                    std::string(kEventRowHandler) + std::string(kRowHandlers);
  return script;
}

// ---- Parsing the scripts' output ----

AppError malformed_answer(const std::string& reason) {
  return AppError::unavailable("Outlook's answer could not be read (" + reason + ").");
}

// One row's fields with their escapes undone, into `fields` (reused from row to row).
void read_fields(std::string_view row, std::size_t row_number, std::vector<std::string>& fields) {
  fields.assign(1, std::string());
  for (std::size_t i = 0; i < row.size(); ++i) {
    const char c = row[i];
    if (c == kFieldMark) {
      fields.emplace_back();
    } else if (c != kEscapeMark) {
      fields.back().push_back(c);
    } else if (i + 1 < row.size() && row[i + 1] == 'P') {
      fields.back().push_back(kEscapeMark);
      ++i;
    } else if (i + 1 < row.size() && row[i + 1] == '_') {
      fields.back().push_back(kFieldMark);
      ++i;
    } else if (i + 1 < row.size() && row[i + 1] == '^') {
      fields.back().push_back(kRowMark);
      ++i;
    } else {
      throw malformed_answer("row " + std::to_string(row_number) + " holds an unknown escape");
    }
  }
}

// Hands each row of an answer, as `field_count` texts, to `take`. An answer that is not in the
// scripts' form is refused whole: guessing where a text ends could give one event another's data.
template <typename Take>
void for_each_row(std::string_view answer, std::size_t field_count, Take take) {
  std::vector<std::string> fields;
  for (std::size_t row_number = 1; !answer.empty(); ++row_number) {
    const std::size_t end = answer.find(kRowMark);
    if (end == std::string_view::npos) throw malformed_answer("its last row is cut short");
    read_fields(answer.substr(0, end), row_number, fields);
    if (fields.size() != field_count) {
      throw malformed_answer("row " + std::to_string(row_number) + " has " +
                             std::to_string(fields.size()) + " fields instead of " +
                             std::to_string(field_count));
    }
    take(fields);
    answer.remove_prefix(end + 1);
  }
}

bool applescript_true(std::string_view text) { return equals_ignoring_case(text, "true"); }

// Fields: id, name, event count, account address.
std::optional<OutlookCalendarRecord> parse_listing_row(std::vector<std::string>& fields) {
  const std::optional<std::int64_t> id = parse_integer(fields[0]);
  if (!id) return std::nullopt;
  // A calendar Outlook cannot name is not one the user could pick.
  if (fields[1] == "missing value" || trim(fields[1]).empty()) return std::nullopt;
  const std::optional<std::int64_t> event_count = parse_integer(fields[2]);
  if (!event_count) {
    throw AppError::unavailable("Outlook listed the calendar \"" + fields[1] +
                                "\" with an unreadable event count.");
  }
  OutlookCalendarRecord calendar;
  calendar.id = *id;
  calendar.name = std::move(fields[1]);
  calendar.event_count = *event_count;
  calendar.account = std::string(trim(fields[3]));
  return calendar;
}

std::vector<OutlookCalendarRecord> parse_calendar_listing(std::string_view output) {
  std::vector<OutlookCalendarRecord> calendars;
  for_each_row(output, kListingFieldCount, [&calendars](std::vector<std::string>& fields) {
    if (auto calendar = parse_listing_row(fields)) calendars.push_back(std::move(*calendar));
  });
  return calendars;
}

// Texts are kept as Outlook gave them, blanks included: they are copied verbatim.
OutlookEvent parse_event_row(std::vector<std::string>& fields) {
  OutlookEvent event;
  if (const auto number = parse_integer(fields[0])) {
    event.id = *number;
  } else {
    event.id = std::move(fields[0]);
  }
  event.subject = std::move(fields[1]);
  event.location = std::move(fields[2]);
  event.start_time = std::move(fields[3]);
  event.end_time = std::move(fields[4]);
  event.organizer = std::move(fields[5]);
  event.free_busy = std::move(fields[6]);
  event.is_private = applescript_true(fields[7]);
  event.all_day = applescript_true(fields[8]);
  event.has_reminder = applescript_true(fields[9]);
  event.reminder_minutes = parse_integer(fields[10]).value_or(0);
  event.category = std::move(fields[11]);
  event.modified = std::move(fields[12]);
  event.is_recurring = applescript_true(fields[13]);
  event.is_occurrence = applescript_true(fields[14]);

  IcalFacts ical = read_ical_facts(fields[15]);
  event.attendees = std::move(ical.attendees);
  event.rrule.emplace(std::move(ical.rrule));
  event.ical_uid.emplace(std::move(ical.uid));
  event.ical_dtstart.emplace(std::move(ical.start.value));
  event.timezone.emplace(std::move(ical.start.timezone));
  event.recurrence_id.emplace(std::move(ical.recurrence_id));
  event.exdates = std::move(ical.exdates);
  return event;
}

std::vector<OutlookEvent> parse_raw_events(std::string_view output) {
  std::vector<OutlookEvent> events;
  for_each_row(output, kEventFieldCount, [&events](std::vector<std::string>& fields) {
    events.push_back(parse_event_row(fields));
  });
  return events;
}

// Ordered by their start text, ties kept in Outlook's order. The order is found on positions and
// the records then moved into place cycle by cycle, each once and with no second vector: sorting
// the records themselves moves every one of them many times.
std::vector<OutlookEvent> in_start_order(std::vector<OutlookEvent> events) {
  std::vector<std::size_t> source(events.size());  // where the record for each place comes from
  std::iota(source.begin(), source.end(), std::size_t{0});
  std::stable_sort(source.begin(), source.end(), [&events](std::size_t a, std::size_t b) {
    return *events[a].start_time < *events[b].start_time;
  });
  for (std::size_t start = 0; start < events.size(); ++start) {
    if (source[start] == start) continue;
    OutlookEvent first = std::move(events[start]);
    std::size_t place = start;
    while (source[place] != start) {
      const std::size_t from = source[place];
      events[place] = std::move(events[from]);
      source[place] = place;
      place = from;
    }
    events[place] = std::move(first);
    source[place] = place;
  }
  return events;
}

// Outlook selects whole days; the window's own bounds are applied here.
std::vector<OutlookEvent> within(std::vector<OutlookEvent> events, LocalTime start, LocalTime end) {
  std::erase_if(events, [start, end](const OutlookEvent& event) {
    return !classic_event_in_window(event, start, end);
  });
  return events;
}

// Without its surrounding blanks, in its own buffer: an answer can be megabytes long.
std::string trimmed(std::string text) {
  const std::string_view kept = trim(text);
  if (kept.empty()) return {};
  const auto first = static_cast<std::size_t>(kept.data() - text.data());
  text.erase(first + kept.size());
  text.erase(0, first);
  return text;
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

}  // namespace

OutlookCalendarRecord calendar_record(const NativeCalendar& calendar) {
  return {calendar.id, calendar.name, calendar.event_count, calendar.account, calendar};
}

Json to_json(const OutlookCalendarRecord& calendar) {
  if (calendar.native) return to_json(*calendar.native);
  return {{"id", calendar.id},
          {"name", calendar.name},
          {"event_count", calendar.event_count},
          {"account", calendar.account}};
}

Json to_json(const OutlookStatus& status) {
  Json object = {{"mode", status.mode},
                 {"installed", status.installed},
                 {"calendar_accessible", status.calendar_accessible},
                 {"calendar_count", status.calendar_count},
                 {"message", status.message}};
  if (status.error) object["error"] = *status.error;
  return object;
}

std::vector<OutlookCalendarRecord> SnapshotCalendarSource::list_calendars() {
  std::vector<OutlookCalendarRecord> calendars;
  for (const NativeCalendar& calendar : snapshot_.list_calendars()) {
    calendars.push_back(calendar_record(calendar));
  }
  return calendars;
}

std::vector<OutlookEvent> SnapshotCalendarSource::read_events(std::int64_t calendar_id,
                                                              LocalTime start, LocalTime end) {
  const date::time_zone& zone = local_time_zone();
  const auto instant = [&zone](LocalTime local) { return zone.to_sys(local, date::choose::earliest); };
  return snapshot_.get_snapshot(calendar_id, instant(start), instant(end)).events;
}

OutlookCalendar::OutlookCalendar(ProcessRunner& runner, NativeCalendarSource& native,
                                 std::filesystem::path home)
    : runner_(runner), native_(native), home_(std::move(home)) {}

bool OutlookCalendar::outlook_installed() const {
  return path_exists(std::filesystem::path(outlook::kSystemApplicationPath)) ||
         path_exists(home_ / outlook::kUserApplicationPath);
}

void OutlookCalendar::open_outlook() {
  if (!outlook_installed()) throw AppError::unavailable(std::string(kNotInstalled));
  const ProcessResult result = runner_.run({mac_tool_path(MacTool::open),
                                            {"-a", std::string(outlook::kApplicationName)},
                                            {},
                                            kOpenTimeLimit});
  if (result.exit_status != 0) {
    const std::string_view reason = trim(result.standard_error);
    throw AppError::unavailable(reason.empty() ? "Microsoft Outlook could not be opened."
                                               : std::string(reason));
  }
}

// A key decides only with "1" or "0"; a missing key, another value, or a `defaults` that cannot
// run or hangs leaves the decision to the next key.
std::optional<ActiveClient> OutlookCalendar::read_client_preference(std::string_view key) {
  ProcessResult result;
  try {
    result = runner_.run({mac_tool_path(MacTool::defaults),
                          {"read", std::string(outlook::kPreferenceDomain), std::string(key)},
                          {},
                          kPreferenceTimeLimit});
  } catch (const AppError&) {
    return std::nullopt;
  }
  if (result.exit_status != 0) return std::nullopt;
  const std::string_view value = trim(result.standard_output);
  if (value == "1") return ActiveClient::new_outlook;
  if (value == "0") return ActiveClient::legacy;
  return std::nullopt;
}

ActiveClient OutlookCalendar::running_new_outlook() {
  for (std::string_view key : {outlook::kRunningNewOutlookKey, outlook::kIsRunningNewOutlookKey}) {
    if (const auto client = read_client_preference(key)) return *client;
  }
  return ActiveClient::unknown;
}

ActiveClient OutlookCalendar::ensure_outlook_sync_supported() {
  const ActiveClient client = running_new_outlook();
  if (client == ActiveClient::unknown) {
    throw AppError::unavailable(std::string(kModeUnverifiedForSync));
  }
  return client;
}

OutlookStatus OutlookCalendar::detect_outlook() { return detect_outlook_with_calendars().status; }

OutlookListing OutlookCalendar::detect_outlook_with_calendars() {
  if (!outlook_installed()) {
    return {{"not_installed", false, false, 0,
             "Install Microsoft Outlook for Mac to sync calendars.", std::nullopt},
            {}};
  }
  switch (const ActiveClient client = running_new_outlook()) {
    case ActiveClient::new_outlook:
      return status_after_listing(client, "new_outlook");
    case ActiveClient::legacy:
      return status_after_listing(client, "legacy");
    case ActiveClient::unknown:
      break;
  }
  return {{"unknown", true, false, 0,
           "Outlook's active mode could not be verified. Open Outlook and check again before "
           "syncing.",
           std::nullopt},
          {}};
}

// Lists by the client the status reports, so that the two always agree and the preferences are
// read once per status.
OutlookListing OutlookCalendar::status_after_listing(ActiveClient client, const std::string& mode) {
  OutlookListing listing{{mode, true, false, 0, "", std::nullopt}, {}};
  OutlookStatus& status = listing.status;
  std::string failure;
  try {
    listing.calendars = list_calendars_of(client);
    const std::size_t count = listing.calendars.size();
    status.calendar_accessible = count > 0;
    status.calendar_count = static_cast<std::int64_t>(count);
    status.message = count > 0 ? "Outlook calendar access verified."
                               : "No Outlook calendars were found. Open Outlook and wait for "
                                 "your calendars to load, then check again.";
    return listing;
  } catch (const std::exception& error) {
    failure = trim(error.what());
  }
  if (failure.empty()) failure = "Could not read Outlook calendars.";
  status.error = failure;
  // New Outlook's reader writes its texts for the user; AppleScript's do not explain themselves.
  status.message = mode == "new_outlook" ? failure
                                         : "Could not read Outlook calendars. Open Outlook, check "
                                           "its Automation permission, then try again.";
  return listing;
}

std::vector<OutlookCalendarRecord> OutlookCalendar::list_calendars() {
  return list_calendars_of(running_new_outlook());
}

std::vector<OutlookCalendarRecord> OutlookCalendar::list_calendars_of(ActiveClient client) {
  if (client == ActiveClient::new_outlook) return native_.list_calendars();
  return list_legacy_calendars();
}

std::vector<OutlookCalendarRecord> OutlookCalendar::list_legacy_calendars() {
  return parse_calendar_listing(run_applescript(list_calendars_script(), {}));
}

std::vector<OutlookEvent> OutlookCalendar::get_events(std::int64_t calendar_id,
                                                      LocalTime start, LocalTime end) {
  return get_events(running_new_outlook(), calendar_id, start, end);
}

std::vector<OutlookEvent> OutlookCalendar::get_events(ActiveClient client,
                                                      std::int64_t calendar_id, LocalTime start,
                                                      LocalTime end) {
  if (client == ActiveClient::new_outlook) {
    if (calendar_id >= 0) throw AppError::unavailable(std::string(kLegacyCalendarWhileNewOutlook));
    return native_.read_events(calendar_id, start, end);
  }
  return get_legacy_events(calendar_id, start, end);
}

std::vector<OutlookEvent> OutlookCalendar::get_legacy_events(std::int64_t calendar_id,
                                                             LocalTime start,
                                                             LocalTime end) {
  return in_start_order(
      within(parse_raw_events(legacy_window_answer(calendar_id, start, end)), start, end));
}

OutlookCalendar::WindowEvents OutlookCalendar::get_window_events(
    std::optional<ActiveClient> client, std::int64_t calendar_id, LocalTime start, LocalTime end,
    bool with_series) {
  WindowEvents read;
  if (!client) client = running_new_outlook();
  // New Outlook's reads deliver instances, and its calendars have negative ids: no series to read.
  if (*client == ActiveClient::new_outlook || !with_series || calendar_id < 0) {
    read.events = get_events(*client, calendar_id, start, end);
    std::promise<std::vector<OutlookEvent>> none;
    none.set_value({});
    read.series = none.get_future();
    return read;
  }
  const std::string answer = legacy_window_answer(calendar_id, start, end);
  read.series = std::async(std::launch::async, [this, calendar_id] {
    return get_legacy_recurring_series(calendar_id);
  });
  read.events = in_start_order(within(parse_raw_events(answer), start, end));
  return read;
}

std::vector<OutlookEvent> OutlookCalendar::get_recurring_series(std::int64_t calendar_id) {
  if (calendar_id < 0) return {};
  return get_legacy_recurring_series(calendar_id);
}

std::vector<OutlookEvent> OutlookCalendar::get_legacy_recurring_series(std::int64_t calendar_id) {
  return parse_raw_events(run_applescript(recurring_series_script(), {std::to_string(calendar_id)}));
}

std::string OutlookCalendar::legacy_window_answer(std::int64_t calendar_id, LocalTime start,
                                                  LocalTime end) {
  return run_applescript(events_in_window_script(),
                         {std::to_string(calendar_id),
                          iso_wall_date(date::floor<date::days>(start)),
                          iso_wall_date(date::floor<date::days>(end) + date::days(1))});
}

std::string OutlookCalendar::run_applescript(std::string_view script,
                                             const std::vector<std::string>& arguments) {
  ProcessRequest request{mac_tool_path(MacTool::osascript), {"-e", std::string(script)}, {},
                         kAppleScriptTimeLimit};
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  ProcessResult result = runner_.run(request);
  if (result.exit_status != 0) {
    throw AppError::unavailable("AppleScript error: " + std::string(trim(result.standard_error)));
  }
  return trimmed(std::move(result.standard_output));
}

}  // namespace tavrin
