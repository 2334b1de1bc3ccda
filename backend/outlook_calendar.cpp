/*
 * Decides which Outlook client is active and sends each listing or event read to that client's
 * reader. The decision comes from Outlook's preferences, read through a child process; New Outlook
 * then goes to the native source, and the legacy client to AppleScript listings and the classic
 * reader. A sync asks for the client once, which throws if it is unknown, and can pass the result
 * to the later reads so that they skip the preferences. Status calls instead turn an unknown
 * client or a failed listing into a message for the user. The sign of a calendar id tells the two
 * worlds apart: negative ids belong to New Outlook.
 */
#include "outlook_calendar.h"

#include <system_error>
#include <utility>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "classic_rows.h"
#include "classic_scripts.h"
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

constexpr auto kPreferenceTimeLimit = 5s;
constexpr auto kOpenTimeLimit = 15s;

constexpr std::string_view kNotInstalled = "Microsoft Outlook is not installed.";
constexpr std::string_view kModeUnverifiedForSync =
    "Sync stopped: Outlook's active mode could not be verified. Calendar reads may contain "
    "outdated data. Open Outlook and check again.";
constexpr std::string_view kLegacyCalendarWhileNewOutlook =
    "This job still refers to a Legacy Outlook calendar. Migrate its event mappings before "
    "syncing. Google events are preserved.";

// The error_code overload does not throw for a path that cannot be examined; such a path counts as
// absent.
bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

}  // namespace

// Copies the common fields out, so callers can treat both kinds of calendar alike, and keeps the
// whole record in `native`, which to_json then prefers.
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
  // The key is left out, not set to null, when the listing did not fail.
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
  // Local times can be ambiguous or missing when clocks change, and a plain conversion would
  // throw. With clocks going back from 03:00 to 02:00, 02:30 occurs twice and the first is taken;
  // with clocks jumping from 02:00 to 03:00, 02:30 does not exist and becomes the instant of the
  // jump.
  const auto instant = [&zone](LocalTime local) { return zone.to_sys(local, date::choose::earliest); };
  return snapshot_.get_snapshot(calendar_id, instant(start), instant(end)).events;
}

// The runner and the native source are held by reference, so both must outlive this object; the
// classic reader shares the same runner.
OutlookCalendar::OutlookCalendar(ProcessRunner& runner, NativeCalendarSource& native,
                                 std::filesystem::path home, OutlookRowStore* classic_rows,
                                 ClassicReader::Clock clock)
    : runner_(runner),
      native_(native),
      home_(std::move(home)),
      classic_(runner, classic_rows, std::move(clock)) {}

bool OutlookCalendar::outlook_installed() const {
  // Either the system-wide copy or the one under the user's home folder is enough.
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
    // The tool's own error text is passed on when it wrote one; output of nothing but whitespace
    // falls back to the fixed sentence.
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
  // `defaults read` exits with a non-zero status when the key does not exist.
  if (result.exit_status != 0) return std::nullopt;
  // The tool ends its output with a newline, so "1\n" must be trimmed before it can equal "1".
  const std::string_view value = trim(result.standard_output);
  if (value == "1") return ActiveClient::new_outlook;
  if (value == "0") return ActiveClient::legacy;
  return std::nullopt;
}

ActiveClient OutlookCalendar::running_new_outlook() {
  // The order of the keys matters, as the first that decides wins: "0" then "1" gives legacy,
  // while a missing first key followed by "1" gives new_outlook. The second process is started
  // only when the first key decides nothing.
  for (std::string_view key : {outlook::kRunningNewOutlookKey, outlook::kIsRunningNewOutlookKey}) {
    if (const auto client = read_client_preference(key)) return *client;
  }
  return ActiveClient::unknown;
}

// Stricter than the status calls, which report an unknown client as a mode: here it throws, so a
// caller that gets a value back knows which client to read with.
ActiveClient OutlookCalendar::ensure_outlook_sync_supported() {
  const ActiveClient client = running_new_outlook();
  if (client == ActiveClient::unknown) {
    throw AppError::unavailable(std::string(kModeUnverifiedForSync));
  }
  return client;
}

OutlookStatus OutlookCalendar::detect_outlook() { return detect_outlook_with_calendars().status; }

// Checks in order of dependence: without an installation no preference is read, and without a
// known client no listing is tried.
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
    // Leaves the switch for the answer below, which reports Outlook as installed but its calendars
    // as not accessible.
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
  // Starts as installed but not accessible, with a count of 0; a failed listing leaves those
  // values in place, and only a completed one replaces them.
  OutlookListing listing{{mode, true, false, 0, "", std::nullopt}, {}};
  OutlookStatus& status = listing.status;
  std::string failure;
  try {
    listing.calendars = list_calendars_of(client);
    const std::size_t count = listing.calendars.size();
    // An empty listing is not a failure: access is reported as false with advice in the message,
    // but `error` stays unset.
    status.calendar_accessible = count > 0;
    status.calendar_count = static_cast<std::int64_t>(count);
    status.message = count > 0 ? "Outlook calendar access verified."
                               : "No Outlook calendars were found. Open Outlook and wait for "
                                 "your calendars to load, then check again.";
    return listing;
  } catch (const std::exception& error) {
    // Copied into a string declared outside the try block, because the text behind what() may end
    // with the exception. Catching std::exception makes failures other than AppError part of the
    // status as well.
    failure = trim(error.what());
  }
  // A blank exception text would otherwise give an error with nothing to show.
  if (failure.empty()) failure = "Could not read Outlook calendars.";
  // The original text is kept here for either client, even where the message below replaces it
  // with general advice.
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

// Anything other than new_outlook, unknown included, is listed through AppleScript. A status never
// gets here with unknown, but the public list_calendars can.
std::vector<OutlookCalendarRecord> OutlookCalendar::list_calendars_of(ActiveClient client) {
  if (client == ActiveClient::new_outlook) return native_.list_calendars();
  return list_legacy_calendars();
}

std::vector<OutlookCalendarRecord> OutlookCalendar::list_legacy_calendars() {
  return classic_rows::parse_calendar_listing(
      classic_scripts::run(runner_, classic_scripts::calendar_listing(), {}));
}

std::vector<OutlookEvent> OutlookCalendar::get_events(std::int64_t calendar_id,
                                                      LocalTime start, LocalTime end) {
  // Reads the preferences on every call; a run that reads many windows should pass the client it
  // already has to the overload below.
  return get_events(running_new_outlook(), calendar_id, start, end);
}

std::vector<OutlookEvent> OutlookCalendar::get_events(ActiveClient client,
                                                      std::int64_t calendar_id, LocalTime start,
                                                      LocalTime end) {
  if (client == ActiveClient::new_outlook) {
    // A classic id means nothing to the New Outlook source, so with New Outlook active an id of 7
    // is refused before any read, while -7 goes through.
    if (calendar_id >= 0) throw AppError::unavailable(std::string(kLegacyCalendarWhileNewOutlook));
    return native_.read_events(calendar_id, start, end);
  }
  return get_legacy_events(calendar_id, start, end);
}

std::vector<OutlookEvent> OutlookCalendar::get_legacy_events(std::int64_t calendar_id,
                                                             LocalTime start, LocalTime end) {
  // The last argument says that no recurring series are wanted.
  return classic_.read(calendar_id, start, end, false).events;
}

OutlookCalendar::WindowEvents OutlookCalendar::get_window_events(
    std::optional<ActiveClient> client, std::int64_t calendar_id, LocalTime start, LocalTime end,
    bool with_series) {
  // Settled once here and passed on below, so the preferences are read at most once per call.
  if (!client) client = running_new_outlook();
  // New Outlook's reads deliver instances, and its calendars have negative ids: no series to read.
  if (*client == ActiveClient::new_outlook || calendar_id < 0) {
    // Going through get_events keeps its refusal: a classic id while New Outlook is active throws
    // here too, and does not come back as an empty window.
    return {get_events(*client, calendar_id, start, end), {}};
  }
  // Events and series come from the same read, so Outlook is not asked a second time for the
  // series.
  ClassicReader::Read read = classic_.read(calendar_id, start, end, with_series);
  return {std::move(read.events), std::move(read.series)};
}

}  // namespace tavrin
