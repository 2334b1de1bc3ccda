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

constexpr std::string_view kFieldDelimiter = "%%FIELD%%";
constexpr std::string_view kRowDelimiter = "%%ROW%%";
constexpr std::size_t kEventFieldCount = 16;

constexpr std::string_view kNotInstalled = "Microsoft Outlook is not installed.";
constexpr std::string_view kModeUnverifiedForSync =
    "Sync stopped: Outlook's active mode could not be verified. Calendar reads may contain "
    "outdated data. Open Outlook and check again.";
constexpr std::string_view kLegacyCalendarWhileNewOutlook =
    "This job still refers to a Legacy Outlook calendar. Migrate its event mappings before "
    "syncing. Google events are preserved.";

// Values are turned into text inside the `tell` block, where Outlook's terminology gives its
// enumerations (the free busy status) their names rather than raw codes. The account address is
// guarded because a calendar need not belong to an account.
constexpr std::string_view kListCalendarsScript = R"(set fieldSeparator to tab
set lineEnd to linefeed
set listing to ""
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
    set listing to listing & calendarId & fieldSeparator & calendarName & fieldSeparator & eventCount & fieldSeparator & accountAddress & lineEnd
  end repeat
end tell
return listing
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
  set savedDelimiters to AppleScript's text item delimiters
  set AppleScript's text item delimiters to "%%FIELD%%"
  set rowText to fieldTexts as text
  set AppleScript's text item delimiters to savedDelimiters
  return rowText & "%%ROW%%"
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

constexpr std::string_view kEventsInWindowRun = R"(on run argv
  set calendarId to (item 1 of argv) as integer
  set startDate to parseDate(item 2 of argv)
  set endDate to parseDate(item 3 of argv)
  tell application "Microsoft Outlook"
    set cal to calendar id calendarId
    set selectedEvents to every calendar event of cal whose start time >= startDate and start time <= endDate
  end tell
  set output to ""
  repeat with e in selectedEvents
    set output to output & eventRow(contents of e)
  end repeat
  return output
end run
)";

constexpr std::string_view kRecurringMastersRun = R"(on run argv
  set calendarId to (item 1 of argv) as integer
  tell application "Microsoft Outlook"
    set cal to calendar id calendarId
    set selectedEvents to every calendar event of cal whose (its is recurring) = true
  end tell
  set output to ""
  repeat with e in selectedEvents
    set output to output & eventRow(contents of e)
  end repeat
  return output
end run
)";

const std::string& events_in_window_script() {
  static const std::string script =
      std::string(kEventsInWindowRun) + std::string(kParseDateHandler) + std::string(kEventRowHandler);
  return script;
}

const std::string& recurring_masters_script() {
  static const std::string script =
      std::string(kRecurringMastersRun) + std::string(kEventRowHandler);
  return script;
}

// ---- Parsing the scripts' output ----

std::vector<std::string_view> split(std::string_view text, std::string_view delimiter) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(delimiter, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + delimiter.size();
  }
}

bool applescript_true(std::string_view text) { return equals_ignoring_case(text, "true"); }

std::optional<OutlookCalendarRecord> parse_listing_line(std::string_view line) {
  const std::vector<std::string_view> parts = split(line, "\t");
  if (parts.size() < 3) return std::nullopt;
  const std::optional<std::int64_t> id = parse_integer(parts[0]);
  if (!id) return std::nullopt;
  // A calendar Outlook cannot name is not one the user could pick.
  if (parts[1] == "missing value" || trim(parts[1]).empty()) return std::nullopt;
  const std::optional<std::int64_t> event_count = parse_integer(parts[2]);
  if (!event_count) {
    throw AppError::unavailable("Outlook listed the calendar \"" + std::string(parts[1]) +
                                "\" with an unreadable event count.");
  }
  OutlookCalendarRecord calendar;
  calendar.id = *id;
  calendar.name = std::string(parts[1]);
  calendar.event_count = *event_count;
  calendar.account = parts.size() > 3 ? std::string(trim(parts[3])) : std::string();
  return calendar;
}

std::vector<OutlookCalendarRecord> parse_calendar_listing(std::string_view output) {
  std::vector<OutlookCalendarRecord> calendars;
  for (std::string_view line : split(trim(output), "\n")) {
    if (trim(line).empty()) continue;
    if (auto calendar = parse_listing_line(line)) calendars.push_back(std::move(*calendar));
  }
  return calendars;
}

// A row's sixteen texts, trimmed; positions a short row lacks are empty, and texts past the
// sixteenth are not read.
std::array<std::string_view, kEventFieldCount> event_fields(std::string_view row) {
  std::array<std::string_view, kEventFieldCount> fields{};
  for (std::string_view& field : fields) {
    const std::size_t end = row.find(kFieldDelimiter);
    field = trim(row.substr(0, end));
    if (end == std::string_view::npos) break;
    row.remove_prefix(end + kFieldDelimiter.size());
  }
  return fields;
}

OutlookEvent parse_event_row(std::string_view row) {
  const std::array<std::string_view, kEventFieldCount> fields = event_fields(row);
  OutlookEvent event;
  if (const auto number = parse_integer(fields[0])) {
    event.id = *number;
  } else {
    event.id = std::string(fields[0]);
  }
  event.subject.emplace(fields[1]);
  event.location.emplace(fields[2]);
  event.start_time.emplace(fields[3]);
  event.end_time.emplace(fields[4]);
  event.organizer.emplace(fields[5]);
  event.free_busy.emplace(fields[6]);
  event.is_private = applescript_true(fields[7]);
  event.all_day = applescript_true(fields[8]);
  event.has_reminder = applescript_true(fields[9]);
  event.reminder_minutes = parse_integer(fields[10]).value_or(0);
  event.category.emplace(fields[11]);
  event.modified.emplace(fields[12]);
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
  const std::vector<std::string_view> rows = split(output, kRowDelimiter);
  std::vector<OutlookEvent> events;
  events.reserve(rows.size());
  for (std::string_view row : rows) {
    row = trim(row);
    if (!row.empty()) events.push_back(parse_event_row(row));
  }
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

OutlookStatus OutlookCalendar::detect_outlook() {
  if (!outlook_installed()) {
    return {"not_installed", false, false, 0, "Install Microsoft Outlook for Mac to sync calendars.",
            std::nullopt};
  }
  switch (const ActiveClient client = running_new_outlook()) {
    case ActiveClient::new_outlook:
      return status_after_listing(client, "new_outlook");
    case ActiveClient::legacy:
      return status_after_listing(client, "legacy");
    case ActiveClient::unknown:
      break;
  }
  return {"unknown", true, false, 0,
          "Outlook's active mode could not be verified. Open Outlook and check again before syncing.",
          std::nullopt};
}

// Lists by the client the status reports, so that the two always agree and the preferences are
// read once per status.
OutlookStatus OutlookCalendar::status_after_listing(ActiveClient client, const std::string& mode) {
  OutlookStatus status{mode, true, false, 0, "", std::nullopt};
  std::string failure;
  try {
    const std::size_t count = list_calendars_of(client).size();
    status.calendar_accessible = count > 0;
    status.calendar_count = static_cast<std::int64_t>(count);
    status.message = count > 0 ? "Outlook calendar access verified."
                               : "No Outlook calendars were found. Open Outlook and wait for "
                                 "your calendars to load, then check again.";
    return status;
  } catch (const std::exception& error) {
    failure = trim(error.what());
  }
  if (failure.empty()) failure = "Could not read Outlook calendars.";
  status.error = failure;
  // New Outlook's reader writes its texts for the user; AppleScript's do not explain themselves.
  status.message = mode == "new_outlook" ? failure
                                         : "Could not read Outlook calendars. Open Outlook, check "
                                           "its Automation permission, then try again.";
  return status;
}

std::vector<OutlookCalendarRecord> OutlookCalendar::list_calendars() {
  return list_calendars_of(running_new_outlook());
}

std::vector<OutlookCalendarRecord> OutlookCalendar::list_calendars_of(ActiveClient client) {
  if (client == ActiveClient::new_outlook) return native_.list_calendars();
  return list_legacy_calendars();
}

std::vector<OutlookCalendarRecord> OutlookCalendar::list_legacy_calendars() {
  return parse_calendar_listing(run_applescript(kListCalendarsScript, {}));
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
  return in_start_order(parse_raw_events(legacy_window_answer(calendar_id, start, end)));
}

OutlookCalendar::WindowEvents OutlookCalendar::get_window_events(
    std::optional<ActiveClient> client, std::int64_t calendar_id, LocalTime start, LocalTime end,
    bool with_masters) {
  WindowEvents read;
  if (!client) client = running_new_outlook();
  // New Outlook's reads deliver instances, and its calendars have negative ids: no series to read.
  if (*client == ActiveClient::new_outlook || !with_masters || calendar_id < 0) {
    read.events = get_events(*client, calendar_id, start, end);
    std::promise<std::vector<OutlookEvent>> none;
    none.set_value({});
    read.masters = none.get_future();
    return read;
  }
  const std::string answer = legacy_window_answer(calendar_id, start, end);
  read.masters = std::async(std::launch::async, [this, calendar_id] {
    return get_legacy_recurring_masters(calendar_id);
  });
  read.events = in_start_order(parse_raw_events(answer));
  return read;
}

std::vector<OutlookEvent> OutlookCalendar::get_recurring_masters(std::int64_t calendar_id) {
  if (calendar_id < 0) return {};
  return get_legacy_recurring_masters(calendar_id);
}

std::vector<OutlookEvent> OutlookCalendar::get_legacy_recurring_masters(std::int64_t calendar_id) {
  return parse_raw_events(run_applescript(recurring_masters_script(), {std::to_string(calendar_id)}));
}

std::string OutlookCalendar::legacy_window_answer(std::int64_t calendar_id, LocalTime start,
                                                  LocalTime end) {
  return run_applescript(events_in_window_script(),
                         {std::to_string(calendar_id),
                          iso_wall_date(date::floor<date::days>(start)),
                          iso_wall_date(date::floor<date::days>(end))});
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
