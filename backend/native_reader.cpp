/*
 * Performs one complete read of a New Outlook snapshot and turns it into a single JSON line.
 * worker_main parses the options, checks the snapshot guard and calls native_read, which loads the
 * framework, initialises HxCore and hands it to a StoreReader. The StoreReader fills one
 * NativeSnapshot, calendars first, because appointments are matched to the calendars remembered
 * from that step. Problems travel upwards as exceptions, and worker_main turns those from the
 * guard and the read into the failure document. The identity functions at the end are pure: the
 * same input gives the same id in each process, which lets separate reads be compared.
 */
#include "native_reader.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include <date/date.h>
#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "native_snapshot.h"
#include "outlook_event.h"
#include "outlook_interface.h"
#include "platform/hx_framework.h"
#include "util/app_error.h"
#include "util/canonical_json.h"
#include "util/hex.h"
#include "util/iso_time.h"
#include "util/read_window.h"
#include "util/sha256.h"
#include "util/strings.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Failure texts, in the order in which a read can meet them.
constexpr const char* kGuardFailure = "Native reads require a disposable parent-created snapshot.";
// Reported both when the framework cannot be loaded and when it loads but has no HxCore class.
constexpr const char* kLoadFailure = "Could not load the installed Outlook calendar reader.";
constexpr const char* kUnsupportedInterface = "Unsupported Outlook calendar interface.";
constexpr const char* kIncompleteSnapshot = "Outlook snapshot is incomplete; sync stopped.";
constexpr const char* kUnknownCalendar = "Event refers to an unknown calendar; sync stopped.";
constexpr const char* kNoStableIdentity = "Outlook event has no stable identity; sync stopped.";

// The global-object-id layout of Microsoft's published Outlook calendar protocol: 16 class bytes,
// the instance date at bytes 16 to 19, and from byte 40 on the data, which may embed a UID.
constexpr std::string_view kGlobalObjectIdClassHex = "040000008200E00074C5B7101A82E008";
// Offsets and sizes here count decoded bytes, not hex digits: byte 40 is hex digit 80 of the UID
// text.
constexpr std::size_t kInstanceDateOffset = 16;
constexpr std::size_t kInstanceDateSize = 4;
constexpr std::size_t kGlobalObjectIdDataOffset = 40;
// The length is given explicitly because the marker contains NUL bytes: 8 letters and 4 binary
// bytes make 12. Without it the view would end at the first NUL, after 9.
constexpr std::string_view kEmbeddedUidMarker{"vCal-Uid\x01\x00\x00\x00", 12};

constexpr const char* kEventIdPrefix = "hx:";
// Stands in the hashed identity where a series instance has its original start. Changing it would
// change the id of each single event.
constexpr const char* kSingleEventMarker = "single";
constexpr std::int64_t kReminderTicksPerMinute = 600'000'000;  // 100-nanosecond ticks

// What the reader tells HxCore about itself at initialisation.
constexpr const char* kReaderBundleIdentifier = "io.zembra.tavrin.native-reader";
constexpr const char* kReaderDisplayName = "Tavrin local calendar reader";
constexpr const char* kReaderVersion = "2.2.0";
constexpr std::int64_t kReaderPlatformCode = 12;
constexpr const char* kReaderScenario = "1";

// define_delegate_class registers the class under this name and initializer_arguments instantiates
// it by the same name.
constexpr const char* kDelegateClassName = "NativeLogger";
constexpr const char* kUninitializeSelector = "uninitializeExtensionAndShouldFailSubsequentLoads:";

// ---------------------------------------------------------------------------------------------
// Command line

struct ReaderOptions {
  fs::path snapshot;
  fs::path app;
  std::string timezone;
  // The two bounds are set together or not at all; the command line parser enforces this, so
  // has_window needs to test just one of them.
  std::optional<Instant> window_start;
  std::optional<Instant> window_end;

  bool has_window() const { return window_start.has_value(); }
};

constexpr const char* kReaderUsage =
    "usage: tavrin-backend --native-reader --snapshot FOLDER --app APPLICATION --timezone ZONE "
    "[--start ISO-8601 --end ISO-8601]\n";

// The AppError thrown here surfaces while the command line is parsed, so a bad bound ends in exit
// code 2 and not in a failure document.
Instant window_bound(const std::string& option, const std::string& text) {
  const auto instant = parse_iso_instant(text);
  if (!instant) throw AppError("option " + option + ": '" + text + "' is not an ISO 8601 date-time with offset");
  return *instant;
}

// Each option takes its value as the next argument or after "=".
ReaderOptions parse_reader_command_line(const std::vector<std::string>& arguments) {
  // Keyed by option name, so a repeated option keeps its last value.
  std::map<std::string, std::string> values;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // The mode switch is still in the list, because main passes the arguments on unchanged.
    if (argument == "--native-reader") continue;
    // Splits at the first "=", so "--app=/x=y" gives the value "/x=y". Without "=", find returns
    // npos and substr yields the whole argument as the name.
    const auto equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    if (name != "--snapshot" && name != "--app" && name != "--timezone" && name != "--start" &&
        name != "--end") {
      throw AppError("unrecognized argument: " + argument);
    }
    if (equals != std::string::npos) {
      values[name] = argument.substr(equals + 1);
    } else if (i + 1 < arguments.size()) {
      // Advancing i here consumes the value, so the loop does not take it for an option.
      values[name] = arguments[++i];
    } else {
      throw AppError("option " + name + ": expected a value");
    }
  }
  // operator[] creates an empty entry for an option that was not given, so a missing and an empty
  // value fail alike.
  for (const char* required : {"--snapshot", "--app", "--timezone"}) {
    if (values[required].empty()) throw AppError(std::string("option ") + required + " is required");
  }
  // count is used here because operator[] would insert the key and make an absent window look as
  // if it had been given.
  if (values.count("--start") != values.count("--end")) {
    throw AppError("options --start and --end go together");
  }
  // Aggregate initialisation goes by position: the order must match the members of ReaderOptions.
  // The window stays unset until both bounds have been parsed.
  ReaderOptions options{values["--snapshot"], values["--app"], values["--timezone"], {}, {}};
  if (values.count("--start")) {
    options.window_start = window_bound("--start", values["--start"]);
    options.window_end = window_bound("--end", values["--end"]);
    // Equal bounds are accepted; only an end before the start is refused.
    if (*options.window_end < *options.window_start) throw AppError("the window ends before it starts");
  }
  return options;
}

// The reader never runs on a folder that the parent did not make for it, so never on the live
// store: the parent names the folder a second time, links resolved, in the environment.
void check_snapshot_guard(const fs::path& snapshot, const char* named_by_parent) {
  // With an error_code, a folder that does not exist is reported through error instead of an
  // exception, and so ends in the same guard failure as a wrong name.
  std::error_code error;
  const fs::path resolved = fs::canonical(snapshot, error);
  // The null test must come first, since a string cannot be compared with a null pointer. The
  // comparison is exact text, so the parent has to pass the resolved path, not one that leads
  // through a link.
  if (!named_by_parent || error || resolved.string() != named_by_parent) throw AppError(kGuardFailure);
}

// ---------------------------------------------------------------------------------------------
// The native read

HxValue text(std::string value) { return HxText{std::move(value)}; }
// The 64-bit parameter settles which alternative of the variant a plain literal such as 21
// becomes.
HxValue integer(std::int64_t value) { return value; }
HxValue nil() { return std::monostate{}; }

// A member that is present, with a value or null.
Nullable<std::string> present(std::optional<std::string> value) {
  // std::in_place builds the outer level around the value, so std::nullopt yields a member that is
  // present and null, not one that is left out.
  return Nullable<std::string>(std::in_place, std::move(value));
}

Instant instant_of(const HxDate& date) { return instant_from_seconds(date.seconds_since_1970); }

// A missing class is taken as a sign that the installed Outlook has another interface, so the read
// stops before a message goes to nil.
HxObject required_class(const HxFramework& framework, std::string_view name) {
  HxObject cls = framework.class_named(name);
  if (cls.is_nil()) throw AppError(kUnsupportedInterface);
  return cls;
}

// Sends alloc, then init, and keeps what init returns. A result that is not an object, or is nil,
// counts as failure.
HxObject new_instance(const HxFramework& framework, std::string_view class_name) {
  const HxValue made = required_class(framework, class_name).object("alloc").send("init");
  const auto* object = std::get_if<HxObject>(&made);
  if (!object || object->is_nil()) throw AppError("Could not create " + std::string(class_name) + ".");
  return *object;
}

// The detailed reason goes to standard error, while the caller gets the general text that ends up
// in the failure document.
std::unique_ptr<HxFramework> load_framework(const fs::path& app) {
  try {
    return std::make_unique<HxFramework>(app / outlook::kFrameworkPath);
  } catch (const AppError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    throw AppError(kLoadFailure);
  }
}

// HxCore reports log events, crash warnings and critical errors to this delegate; the reader
// ignores all of them.
void define_delegate_class(const HxFramework& framework) {
  // Each second string is an Objective-C type encoding: return type, self, selector, then one code
  // per argument. "v@:@@@CC" is void with three objects and two unsigned chars, matching the five
  // colons of its selector. The class must exist before initializer_arguments creates the
  // delegate.
  framework.define_inert_class(kDelegateClassName, "NSObject",
                               {{"logHxEvent:eventName:structuredData:privacy:eventDataTypes:", "v@:@@@CC"},
                                {"hxCoreWillCrash:", "v@:@"},
                                {"hxCoreCriticalError:hxtag:id:", "v@:C@q"}});
}

// Builds the global preferences with the sync preferences nested inside them; the result becomes
// argument 16 of the initializer.
HxObject make_global_preferences(const HxFramework& framework) {
  HxObject preferences = new_instance(framework, "HxGlobalDefaultPreferences");
  preferences.send("setWaitForAllowUserDataNetworkConnections:", {true});
  preferences.send("setMaxToastEntries:", {integer(21)});
  preferences.send("setIsFlagReminderEnabled:", {true});

  HxObject sync = new_instance(framework, "HxSyncPreferences");
  sync.send("setReplicationBatchSize:", {integer(15)});
  sync.send("setDefaultDayBasedSyncWindow:", {integer(30)});
  sync.send("setDeviceStoreContactSchemaVersion:", {integer(1)});
  sync.send("setDayBasedSyncWindowEnabledForHxS:", {true});
  sync.send("setDayBasedSyncWindowEnabledForImap:", {true});
  sync.send("setDayBasedSyncWindowEnabledForCloudCache:", {true});
  sync.send("setPinMailItemSortEnabled:", {true});
  preferences.send("setSyncPreferences:", {sync});
  return preferences;
}

// Only the beginning of the initializer's name is relied on; the rest changes between versions.
std::string find_initializer(const HxFramework& framework, const HxObject& hx_core) {
  // Exactly one match is required. With none there is nothing to call, and with several it would
  // be unclear which one takes the argument list built here.
  std::vector<std::string> found;
  for (std::string& name : framework.class_method_names(hx_core)) {
    if (name.starts_with(outlook::kInitializerSelectorPrefix)) found.push_back(std::move(name));
  }
  if (found.size() != 1) throw AppError(kUnsupportedInterface);
  return found.front();
}

HxObject file_url(const HxFramework& framework, const fs::path& folder) {
  const HxValue url =
      required_class(framework, "NSURL").send("fileURLWithPath:", {text(folder.string())});
  const auto* object = std::get_if<HxObject>(&url);
  if (!object || object->is_nil()) throw AppError("Could not make a file URL of the snapshot folder.");
  return *object;
}

// Every argument through which HxCore could sign in, use the keychain, reach the network or
// migrate the store stays nil.
std::vector<HxValue> initializer_arguments(const HxFramework& framework, const fs::path& snapshot,
                                           const HxObject& preferences) {
  // The list starts out all nil, so a position that is not assigned below reaches HxCore as nil.
  std::vector<HxValue> arguments(outlook::kInitializerArgumentCount, nil());
  // Positions count from 1, as in the selector: at(14) is arguments[13]. The index is not checked,
  // so a position may not exceed kInitializerArgumentCount.
  const auto at = [&arguments](int position) -> HxValue& { return arguments[position - 1]; };
  at(1) = new_instance(framework, kDelegateClassName);
  at(7) = integer(0);
  at(8) = false;
  at(9) = text(kReaderBundleIdentifier);
  at(10) = text(kReaderDisplayName);
  at(11) = text(kReaderVersion);
  at(12) = new_instance(framework, "NSUUID");
  at(13) = integer(kReaderPlatformCode);
  // This is the one place where HxCore is given a folder, the one that check_snapshot_guard has
  // already accepted.
  at(14) = file_url(framework, snapshot);
  at(16) = preferences;
  at(25) = text(kReaderScenario);
  at(27) = new_instance(framework, "HxStartBootPerformanceScenarioArgs");
  at(29) = integer(0);
  return arguments;
}

// Preferences, selector and arguments are all made before the initializer is sent, so an interface
// mismatch found in them stops the read with HxCore still uninitialised.
void initialise(const HxFramework& framework, const HxObject& hx_core, const fs::path& snapshot) {
  const HxObject preferences = make_global_preferences(framework);
  const std::string initializer = find_initializer(framework, hx_core);
  const HxValue result =
      hx_core.send(initializer, initializer_arguments(framework, snapshot, preferences));
  // A nil result leaves the code at 0 and counts as success, like an integer 0. Another integer is
  // reported as an error code, and another type means the interface is not the expected one.
  std::int64_t code = 0;
  if (const auto* number = std::get_if<std::int64_t>(&result)) {
    code = *number;
  } else if (!std::holds_alternative<std::monostate>(result)) {
    throw AppError(kUnsupportedInterface);
  }
  if (code != 0) {
    throw AppError("Outlook snapshot is incompatible or unavailable (code " + std::to_string(code) +
                   "). No migration was attempted; Google events are preserved.");
  }
}

void uninitialise(const HxObject& hx_core) { hx_core.send(kUninitializeSelector, {true}); }

// Rounds down, not towards zero, so instants before 1970 keep their date: one hour before the
// epoch gives 1969-12-31, not 1970-01-01.
std::string utc_date_text(Instant instant) {
  return date::format("%F", std::chrono::floor<date::days>(instant));
}

// Reads calendars and appointments of an initialised HxCore; one object per read.
class StoreReader {
 public:
  StoreReader(const HxFramework& framework, const ReaderOptions& options, const date::time_zone& zone)
      : framework_(framework), options_(options), zone_(zone) {}

  // Looks for the migration marker after HxCore has been initialised on the folder, so a marker
  // that appears during initialisation also stops the read.
  NativeSnapshot read(const HxObject& hx_core) {
    const HxObject root = hx_core.object("root");
    const HxObject calendar_root = root.is_nil() ? HxObject() : root.object("calendar");
    if (calendar_root.is_nil() || fs::exists(options_.snapshot / outlook::kMigrationMarkerFileName)) {
      throw AppError(kIncompleteSnapshot);
    }
    // Has to run before the appointments are handled: it fills remembered_, without which
    // calendar_of finds no calendar.
    read_calendars(calendar_root);
    const HxObject appointments = calendar_root.object("appointmentsView");
    // With a window, full event records are read. Without one, the calendars just get their event
    // counts and the event list stays empty.
    if (options_.has_window()) {
      read_window(appointments);
    } else {
      count_appointments(appointments);
    }
    snapshot_.generation = root.integer("storeGeneration");
    snapshot_.captured_at = format_iso_utc(
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()));
    // Moves the result out of the member, which leaves this reader without its data; a second read
    // needs a new object.
    return std::move(snapshot_);
  }

 private:
  // Items of an HxCore collection (an object whose `items` is an array); none for nil.
  static std::vector<HxObject> items_of(const HxObject& collection) {
    if (collection.is_nil()) return {};
    const HxObject items = collection.object("items");
    return items.is_nil() ? std::vector<HxObject>{} : items.elements();
  }

  // Text without "@" is not treated as an account address and is excluded too. Both sides of the
  // suffix comparison are lowered, so letter case does not matter.
  static bool is_excluded_account(const std::string& address) {
    return address.find('@') == std::string::npos ||
           ascii_lower(address).ends_with(ascii_lower(outlook::kExcludedAccountAddressSuffix));
  }

  void read_calendars(const HxObject& calendar_root) {
    for (const HxObject& calendar : items_of(calendar_root.object("calendars"))) {
      const HxObject account = calendar.object("account");
      // A calendar skipped here or by the next checks is never remembered. count_appointments then
      // passes over its appointments, while read_appointment ends the read with kUnknownCalendar
      // when it meets one.
      if (account.is_nil()) continue;
      const std::string address = account.text("emailAddress");
      if (is_excluded_account(address)) continue;
      const std::string account_text = ascii_lower(address);
      const std::string server_id = to_hex(calendar.bytes("serverId"));
      if (server_id.empty()) continue;

      const HxObject account_calendar = account.object("calendar");
      const HxObject cache_range = account_calendar.object("appointmentCacheRange");
      const auto cache_start = cache_range.is_nil() ? std::nullopt : cache_range.date("start");
      const auto cache_end = cache_range.is_nil() ? std::nullopt : cache_range.date("end");
      // A missing cache range ends the whole read, because without it nobody could tell whether
      // the window is covered. An account error, further down, marks just the calendar concerned.
      if (!cache_start || !cache_end) {
        throw AppError("Outlook reports no cached date range for " + account_text + "; sync stopped.");
      }
      const std::size_t error_count = items_of(account.object("errors")).size();

      NativeCalendar record;
      record.id = calendar_id(account_text, server_id);
      record.name = calendar.text("displayName");
      record.account = account_text;
      // The calendar is still listed and its events are still read; the error text travels with
      // the record.
      if (!account_calendar.boolean("calendarsInitialSyncDone") || error_count > 0) {
        record.error = "Outlook reports an incomplete sync or account error for " + account_text +
                       ". Open Outlook and resolve it before syncing.";
      }
      const Instant start = instant_of(*cache_start);
      const Instant end = instant_of(*cache_end);
      record.cache_start = format_iso_utc(start);
      record.cache_end = format_iso_utc(end);
      // The window must lie wholly inside the cached range, bounds included. With a cache from 1
      // January to 31 March, a window from 1 February to 1 April gives false. Without a window
      // there is nothing to cover, so the value is true.
      record.range_cached = !options_.has_window() ||
                            (start <= *options_.window_start && *options_.window_end <= end);
      record.view_state = calendar.integer("view_CalendarState");
      record.read_access = calendar.integer("capabilities_CanRead");
      // The size before push_back is the index the record is about to get, 0 for the first, so
      // this line must stay ahead of it. An index is kept because a pointer would dangle once the
      // vector grows.
      remembered_[calendar.text("objectId")] = snapshot_.calendars.size();
      snapshot_.calendars.push_back(std::move(record));
    }
  }

  // The remembered calendar of an appointment, if any.
  NativeCalendar* calendar_of(const HxObject& appointment) {
    const HxObject calendar = appointment.object("calendar");
    if (calendar.is_nil()) return nullptr;
    const auto found = remembered_.find(calendar.text("objectId"));
    // The pointer leads into snapshot_.calendars and holds as long as that vector does not grow,
    // which is so once read_calendars has finished.
    return found == remembered_.end() ? nullptr : &snapshot_.calendars[found->second];
  }

  // More lenient than the window read: appointments of unknown calendars are ignored, and drafts
  // count, since only isDeleted excludes an appointment.
  void count_appointments(const HxObject& appointments) {
    const HxObject all = appointments.object("loadAllItems");
    for (const HxObject& appointment : all.is_nil() ? std::vector<HxObject>{} : all.elements()) {
      NativeCalendar* calendar = calendar_of(appointment);
      if (calendar && !appointment.boolean("isDeleted")) ++calendar->event_count;
    }
  }

  void read_window(const HxObject& appointments) {
    const HxValue interval =
        new_instance_with(framework_, "NSDateInterval", "initWithStartDate:endDate:",
                          {HxDate{seconds_since_1970(*options_.window_start)},
                           HxDate{seconds_since_1970(*options_.window_end)}});
    const HxValue found = appointments.send("loadItemsByRange:timeZoneIdForAllDayAppts:",
                                            {interval, text(options_.timezone)});
    // A result that is not an object is treated as an empty list, so the read goes on with no
    // events.
    const auto* list = std::get_if<HxObject>(&found);
    for (const HxObject& appointment : list ? list->elements() : std::vector<HxObject>{}) {
      read_appointment(appointment);
    }
  }

  static HxValue new_instance_with(const HxFramework& framework, std::string_view class_name,
                                   std::string_view initializer, const std::vector<HxValue>& arguments) {
    return required_class(framework, class_name).object("alloc").send(initializer, arguments);
  }

  // 00:00 in the reader's zone on the calendar date that `utc` has in UTC. Where that midnight
  // does not exist (a change to daylight saving time at midnight) the day starts at the change.
  Instant start_of_utc_date_in_zone(Instant utc) const {
    // For 2024-05-10T00:00Z and Europe/Berlin this gives 2024-05-09T22:00Z, which is midnight
    // there. choose::earliest also settles a midnight that occurs twice, by taking the first;
    // without it the library throws for a missing or repeated local time.
    const date::year_month_day day{std::chrono::floor<date::days>(utc)};
    return std::chrono::floor<std::chrono::microseconds>(
        zone_.to_sys(date::local_days{day}, date::choose::earliest));
  }

  // The UTC date of an all-day series' original start, else its date in the reader's zone.
  std::string original_date_text(Instant original_start, bool all_day) const {
    // With an original start of 2024-05-10T23:30Z and Europe/Berlin, an all-day event gives
    // 2024-05-10 and a timed one 2024-05-11, because it is already 01:30 there.
    if (all_day) return utc_date_text(original_start);
    return date::format("%F", std::chrono::floor<date::days>(zone_.to_local(original_start)));
  }

  std::string text_in_zone(Instant instant) const {
    return format_iso_in_zone(instant, options_.timezone);
  }

  static std::vector<OutlookAttendee> attendee_records(const std::vector<HxObject>& attendees) {
    std::vector<OutlookAttendee> records;
    for (const HxObject& attendee : attendees) {
      OutlookAttendee record;
      record.email = attendee.text("emailAddress");
      record.name = attendee.text("displayName");
      // Type 1 is the single value that means optional here; all others become required.
      record.role = attendee.integer("type") == 1 ? "optional" : "required";
      records.push_back(std::move(record));
    }
    return records;
  }

  // The previewed attendees, or the body's full list when the preview holds fewer than Outlook
  // counts and the body has one.
  static std::vector<OutlookAttendee> attendees_of(const HxObject& appointment, std::int64_t counted) {
    const HxObject preview = appointment.object("attendeesForPreview");
    std::vector<OutlookAttendee> records =
        attendee_records(preview.is_nil() ? std::vector<HxObject>{} : preview.elements());
    // If Outlook counts 5 attendees and the preview holds 3, the body's list is tried. It replaces
    // the preview instead of being appended, so nobody appears twice. Without such a list the
    // preview stays, and attendees_complete later comes out false.
    if (static_cast<std::int64_t>(records.size()) < counted) {
      const HxObject body = appointment.object("appointmentBody");
      const HxObject listed = body.is_nil() ? HxObject() : body.object("attendees");
      if (!listed.is_nil()) records = attendee_records(items_of(listed));
    }
    return records;
  }

  static std::int64_t reminder_minutes(const HxObject& appointment) {
    const HxObject lead_time = appointment.object("reminderLeadTime");
    const std::int64_t ticks = lead_time.is_nil() ? 0 : lead_time.integer("ticks");
    // Whole minutes, rounded down: 9,000,000,000 ticks give 15 and 900,000,000 give 1. A missing,
    // zero or negative lead time gives 0.
    return ticks <= 0 ? 0 : ticks / kReminderTicksPerMinute;
  }

  void read_appointment(const HxObject& appointment) {
    NativeCalendar* calendar = calendar_of(appointment);
    // Checked before the filters below, so even a deleted appointment or a draft stops the read
    // when its calendar is unknown.
    if (!calendar) throw AppError(kUnknownCalendar);
    if (appointment.boolean("isDeleted") || appointment.boolean("isDraft") ||
        appointment.boolean("isFlexibleWorkingHoursEvent")) {
      return;
    }

    const HxObject range = appointment.object("timeRangeUtc");
    const auto range_start = range.is_nil() ? std::nullopt : range.date("start");
    const auto range_end = range.is_nil() ? std::nullopt : range.date("end");
    if (!range_start || !range_end) throw AppError("Outlook event has no time range; sync stopped.");
    const bool all_day = appointment.boolean("isAllDay");
    Instant start = instant_of(*range_start);
    Instant end = instant_of(*range_end);
    // Moves both ends from UTC midnights to midnights in the reader's zone. This must precede the
    // overlap test, or an all-day event near the edge of the window would be judged by the wrong
    // hours.
    if (all_day) {
      start = start_of_utc_date_in_zone(start);
      end = start_of_utc_date_in_zone(end);
    }
    // The range query's answer is tested again, since the shift above can move an all-day event
    // out of the window. Both bounds are set here, because only read_window leads to this method.
    if (!overlaps_window(start, end, *options_.window_start, *options_.window_end)) return;

    // The event is still recorded and counted; the message is put on the calendar and replaces an
    // earlier one. Events outside the window have already been dropped and do not trigger it.
    if (!appointment.boolean("capabilities_ProgrammaticAccessAllowed")) {
      calendar->error = "Outlook restricts programmatic access to an event in " + calendar->account +
                        ". This calendar will not sync.";
    }

    const std::int64_t repeat_type = appointment.integer("repeatItemType");
    const bool recurring = repeat_type == 1 || repeat_type == 2;
    std::optional<Instant> original_start;
    if (recurring) {
      // A missing original start is not refused here: the value stays empty and event_id throws
      // kNoStableIdentity for it.
      if (const auto date = appointment.date("originalStartDate")) original_start = instant_of(*date);
    }
    // This text goes into the hashed id of a series instance, so a change in its format would give
    // all such instances new ids.
    const std::optional<std::string> original_start_text =
        original_start ? std::optional(format_iso_utc(*original_start)) : std::nullopt;
    const std::string uid = appointment.text("globalObjectId");

    // Everything is filled in before the digest at the end, which covers the record as it stands
    // at that moment. A field set after the digest would not count as a change.
    OutlookEvent event;
    event.id = event_id(calendar->id, uid, original_start_text, recurring);
    event.calendar_id = calendar->id;
    event.source = NATIVE_SOURCE;
    event.ical_uid = present(clean_uid(uid));
    event.original_start = present(original_start_text);
    event.original_date = present(original_start ? std::optional(original_date_text(*original_start, all_day))
                                                  : std::nullopt);
    event.subject = appointment.text("subject");
    event.location = appointment.text("location");
    // All-day times are written in the reader's zone, so that they show its midnight and the
    // intended date; timed events are written in UTC.
    event.start_time = all_day ? text_in_zone(start) : format_iso_utc(start);
    event.end_time = all_day ? text_in_zone(end) : format_iso_utc(end);
    event.timezone = present(options_.timezone);
    event.all_day = all_day;
    event.is_private = appointment.integer("sensitivity") == 2;
    event.free_busy = appointment.integer("freeBusyState") == 0 ? "free" : "busy";
    event.is_occurrence = recurring;
    // Each instance of a series is a record of its own, marked by is_occurrence, so no record here
    // describes a series or carries a rule.
    event.is_recurring = false;
    event.rrule = present(std::nullopt);
    event.cancelled = appointment.boolean("isCancelled");
    event.has_reminder = appointment.boolean("isReminderSet");
    event.reminder_minutes = reminder_minutes(appointment);
    const std::int64_t counted = appointment.integer("attendeesCount");
    event.attendees = attendees_of(appointment, counted);
    // False when fewer attendees were found than Outlook counts, for example 3 of 5, so a user of
    // the record can tell a partial list from a full one.
    event.attendees_complete = static_cast<std::int64_t>(event.attendees->size()) >= counted;
    // The change token: a digest of everything read, so any change to the event changes it.
    event.modified = sha256_hex(canonical_json(to_json(event)));

    snapshot_.events.push_back(std::move(event));
    ++calendar->event_count;
  }

  // These three are references, not copies: framework, options and zone must outlive the reader.
  // native_read holds all of them for the whole read.
  const HxFramework& framework_;
  const ReaderOptions& options_;
  const date::time_zone& zone_;
  NativeSnapshot snapshot_;
  std::map<std::string, std::size_t> remembered_;  // calendar objectId -> index in snapshot_
};

// The returned reference points into the time zone database that the library keeps, so callers do
// not own it.
const date::time_zone& zone_named(const std::string& name) {
  try {
    return *date::locate_zone(name);
  } catch (const std::exception&) {
    throw AppError("Unknown time zone: " + name + ".");
  }
}

NativeSnapshot native_read(const ReaderOptions& options) {
  // Resolved first, so that an unknown zone ends the read before the framework is loaded.
  const date::time_zone& zone = zone_named(options.timezone);
  const std::unique_ptr<HxFramework> framework = load_framework(options.app);
  define_delegate_class(*framework);
  const HxObject hx_core = framework->class_named("HxCore");
  if (hx_core.is_nil()) throw AppError(kLoadFailure);

  initialise(*framework, hx_core, options.snapshot);
  NativeSnapshot snapshot;
  // The block begins after initialise has returned, so un-initialising is tried just when
  // initialisation succeeded. If it fails as well, that second error must not replace the first,
  // hence the inner try.
  try {
    snapshot = StoreReader(*framework, options, zone).read(hx_core);
  } catch (...) {
    try {
      uninitialise(hx_core);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());  // the read's own failure is the one to report
    }
    throw;
  }
  // Outside the try, so it is not sent twice. If it throws, the finished snapshot is dropped and
  // the read counts as failed.
  uninitialise(hx_core);
  return snapshot;
}

std::string failure_document(const std::string& text) {
  Json document = Json::object();
  document["error"] = text;
  // Invalid UTF-8 in the text is replaced instead of making dump throw. worker_main calls this
  // inside its catch block, where another exception would escape and no document would be printed.
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string clean_uid(std::string_view uid) {
  const std::string trimmed(trim(uid));
  // The length test keeps short text out of the prefix comparison, which covers 32 hex digits,
  // that is 16 bytes.
  if (trimmed.size() < kGlobalObjectIdClassHex.size() ||
      ascii_lower(trimmed.substr(0, kGlobalObjectIdClassHex.size())) !=
          ascii_lower(kGlobalObjectIdClassHex)) {
    return trimmed;
  }
  std::optional<std::string> bytes = from_hex(trimmed);
  if (!bytes || bytes->size() < kGlobalObjectIdDataOffset) return trimmed;
  const std::string_view data = std::string_view(*bytes).substr(kGlobalObjectIdDataOffset);
  if (data.starts_with(kEmbeddedUidMarker)) {
    std::string embedded(data.substr(kEmbeddedUidMarker.size()));
    // When the text consists of NUL bytes alone, find_last_not_of returns npos, npos + 1 wraps to
    // 0, and everything is erased.
    embedded.erase(embedded.find_last_not_of('\0') + 1);
    return decode_utf8(embedded) ? embedded : trimmed;
  }
  // Instances of one series can differ in these four bytes, so zeroing them gives all of them one
  // UID: 07 E8 05 0A becomes 00 00 00 00. The length stays the same.
  bytes->replace(kInstanceDateOffset, kInstanceDateSize, kInstanceDateSize, '\0');
  std::string hex = to_hex(*bytes);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

std::int64_t calendar_id(std::string_view account, std::string_view server_id) {
  std::string identity = ascii_lower(account);
  // The NUL separator keeps different pairs apart: without it "ab" with "c" and "a" with "bc"
  // would be hashed as the same text.
  identity += '\0';
  identity += server_id;
  const std::string digest = sha256_hex(identity);
  // Twelve hex digits are 48 bits, at most 281,474,976,710,655, so the conversion and the negation
  // cannot overflow. A digest that begins with 00000000001a gives -26.
  return -static_cast<std::int64_t>(std::stoull(digest.substr(0, 12), nullptr, 16));
}

std::string event_id(std::int64_t calendar, std::string_view uid,
                     const std::optional<std::string>& original_start, bool recurring) {
  // An event without a usable identity is refused, because a made-up one could change from read to
  // read or be shared by unrelated events.
  if (trim(uid).empty() || (recurring && (!original_start || original_start->empty()))) {
    throw AppError(kNoStableIdentity);
  }
  // Instances of a series share the clean UID and differ by original start; a single event uses
  // its UID exactly as given. The calendar id is part of the identity, so the same meeting in two
  // calendars gets two ids.
  const Json identity = recurring ? Json::array({calendar, clean_uid(uid), *original_start})
                                  : Json::array({calendar, std::string(uid), kSingleEventMarker});
  return kEventIdPrefix + sha256_hex(canonical_json(identity));
}

int worker_main(const std::vector<std::string>& arguments, const EnvironmentLookup& environment) {
  ReaderOptions options;
  try {
    options = parse_reader_command_line(arguments);
  } catch (const AppError& error) {
    std::fprintf(stderr, "%stavrin-backend --native-reader: error: %s\n", kReaderUsage, error.what());
    return 2;
  }

  // The whole answer is built here before anything is written, so a failure halfway through cannot
  // leave part of a snapshot on standard output.
  std::string document;
  int status = 0;
  try {
    // Must come before native_read, which would otherwise initialise HxCore on a folder that has
    // not been checked.
    check_snapshot_guard(options.snapshot, environment(NATIVE_SNAPSHOT_VARIABLE));
    document = to_json(native_read(options)).dump();
  } catch (const std::exception& error) {
    document = failure_document(error.what());
    status = 1;
  }
  document += '\n';
  // A short write or a failed flush returns 1 even after a good read, since the parent may not
  // have received the full line.
  if (std::fwrite(document.data(), 1, document.size(), stdout) != document.size() ||
      std::fflush(stdout) != 0) {
    return 1;
  }
  return status;
}

}  // namespace tavrin
