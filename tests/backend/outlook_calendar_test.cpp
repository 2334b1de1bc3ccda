// Outlook detection, routing and the classic reader's parsing, against scripted macOS tools and a
// fake New Outlook source: the status matrix, the client each read goes to, the listing and event
// rows as Outlook prints them, and the exact tool calls.
#include "outlook_calendar.h"

#include <filesystem>
#include <functional>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "classic_scripts.h"
#include "support/scripted_process_runner.h"
#include "support/temp_dir.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using namespace std::chrono;

// Serves both as what the scripted osascript prints and as the tail of the expected error, which
// puts "AppleScript error: " in front of it.
constexpr const char* kAutomationRefused =
    "execution error: Not authorized to send Apple events to Microsoft Outlook. (-1743)";

// Wall time without a zone: midnight of the date plus the minutes given.
LocalTime local(int year, unsigned month, unsigned day, minutes time_of_day = 0min) {
  return LocalTime(date::local_days(date::year_month_day(date::year(year), date::month(month),
                                                        date::day(day)))) +
         time_of_day;
}

// A record in the classic form. It sets no native part, so to_json() writes just the four members
// given here.
OutlookCalendarRecord calendar(std::int64_t id, std::string name, std::int64_t event_count,
                               std::string account) {
  OutlookCalendarRecord record;
  record.id = id;
  record.name = std::move(name);
  record.event_count = event_count;
  record.account = std::move(account);
  return record;
}

// How one preference key answers `defaults read`.
struct Preference {
  int exit_status = 1;  // 1: the key does not exist
  std::string output;
  // Makes answer() throw as if the tool had run into its time limit; the other two members are
  // then not looked at.
  bool hangs = false;
};
// Adds the line end that the tool prints after a value, so the code under test has to strip it
// before it compares.
Preference pref(std::string output) { return {0, std::move(output) + "\n", false}; }
// The defaults of Preference: exit status 1 and no output, which is a key that does not exist.
const Preference kMissing{};
const Preference kHangs{0, "", true};

// Stands in for New Outlook's reader. It returns the prepared lists whatever calendar or window is
// asked for, so tests check the routing through the recorded calls, not through the content. A set
// failure makes both methods throw its text.
class FakeNativeSource final : public NativeCalendarSource {
 public:
  std::vector<OutlookCalendarRecord> list_calendars() override {
    // Counted before the possible throw, so a failed listing still shows that New Outlook was
    // asked.
    ++listings;
    if (failure) throw AppError::unavailable(*failure);
    return calendars;
  }
  std::vector<OutlookEvent> read_events(std::int64_t calendar_id, LocalTime start,
                                        LocalTime end) override {
    // Recorded first for the same reason: a read that fails has still been made.
    reads.push_back({calendar_id, start, end});
    if (failure) throw AppError::unavailable(*failure);
    return events;
  }

  struct Read {
    std::int64_t calendar_id;
    LocalTime start;
    LocalTime end;
    // Lets ElementsAre compare a whole call at once: id, start and end.
    bool operator==(const Read&) const = default;
  };
  std::vector<OutlookCalendarRecord> calendars;
  std::vector<OutlookEvent> events;
  std::optional<std::string> failure;
  int listings = 0;
  std::vector<Read> reads;
};

// Texts as the scripts write them: fields separated by U+001F, the row ended by U+001E, and the
// three marks inside a text written with U+0010.
std::string encoded_row(const std::vector<std::string>& fields) {
  // Encodes one row. The fields "12" and "a", U+001F, "b" give 12, U+001F, a, U+0010, "_b",
  // U+001E: the mark inside the text is replaced, so a bare U+001F can only be a field separator.
  // U+0010 itself is replaced too, otherwise a text holding it could be read as one of these
  // pairs. An empty list gives the end mark alone.
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) text += '\x1f';
    for (const char c : fields[i]) {
      if (c == '\x10') {
        // P, _ and ^ are not hex digits, so the \x10 in the literal ends where it should. A
        // following letter from A to F would be taken into the escape.
        text += "\x10P";
      } else if (c == '\x1f') {
        text += "\x10_";
      } else if (c == '\x1e') {
        text += "\x10^";
      } else {
        text += c;
      }
    }
  }
  return text + '\x1e';
}

// An event row; the positions not given are empty.
std::string row(std::vector<std::string> fields) {
  // An event row has 16 fields. Tests name only the leading ones they need, and the rest are sent
  // as empty texts.
  fields.resize(16);
  return encoded_row(fields);
}

// The simulated Mac as the component sees it through its tools.
class OutlookCalendarTest : public ::testing::Test {
 protected:
  // Each test starts with Outlook present; those that need it gone call uninstall().
  OutlookCalendarTest() { install(); }

  void install() {
    // An empty directory with the application's name below the temporary home, which is the home
    // outlook_ is given. Creating it again does no harm, so the detection loop can call this for
    // case after case.
    std::filesystem::create_directories(home_ / "Applications/Microsoft Outlook.app");
  }
  void uninstall() { std::filesystem::remove_all(home_ / "Applications"); }

  void set_client(Preference running, Preference is_running) {
    // Replaces both keys at once, so no answer from an earlier setting is left behind.
    preferences_ = {{"RunningNewOutlook", std::move(running)},
                    {"IsRunningNewOutlook", std::move(is_running)}};
  }
  void set_legacy() { set_client(pref("0"), kMissing); }
  void set_new_outlook() { set_client(pref("1"), kMissing); }

  // What osascript prints, or its error text (exit 1) when `fails`.
  void set_script_answer(std::string output, bool fails = false) {
    script_output_ = std::move(output);
    script_fails_ = fails;
  }

  // Copies of the requests made to one program so far, in call order. The list does not grow with
  // later calls, so a test has to ask again after running more.
  std::vector<ProcessRequest> requests_to(const std::string& program) const {
    std::vector<ProcessRequest> found;
    for (const ProcessRequest& request : runner_.requests()) {
      if (request.program == program) found.push_back(request);
    }
    return found;
  }

  // Plays all the tools. It runs anew for each process and reads the fixture's members at that
  // moment, so a test can change an answer between two calls.
  ProcessResult answer(const ProcessRequest& request) {
    if (request.program == "defaults") {
      // The arguments are "read", the domain and the key, so the key is at index 2. at() throws
      // for a key the fixture does not know, which exposes a read of some other preference.
      const Preference& preference = preferences_.at(request.arguments.at(2));
      if (preference.hangs) throw AppError("defaults did not finish within 5 seconds.");
      return {preference.exit_status, preference.output,
              preference.exit_status ? "The domain/default pair does not exist\n" : ""};
    }
    // The listing script is recognised by its exact text; any other script counts as part of an
    // event read.
    if (request.program == "osascript" && request.arguments.at(1) != classic_scripts::calendar_listing()) {
      return classic_answer(request.arguments);
    }
    if (request.program == "osascript") {
      // As with the real tool, a failure leaves standard output empty and puts the text on
      // standard error with exit status 1.
      return script_fails_ ? ProcessResult{1, "", script_output_ + "\n"}
                           : ProcessResult{0, script_output_ + "\n", ""};
    }
    if (request.program == "open") return {open_exit_status_, "", open_error_};
    // Marks the test as failed but still returns a result, as the caller needs one. 127 is the
    // shell's status for a command that was not found.
    ADD_FAILURE() << "unexpected program " << request.program;
    return {127, "", ""};
  }

  // Classic Outlook holding `classic_events_` (event rows' fields), all of them in the window,
  // answering the event read's inventory and rows scripts.
  ProcessResult classic_answer(const std::vector<std::string>& arguments) const {
    // Both scripts of an event read are answered from the same list: first the inventory of ids
    // and modification texts, then the full rows for the positions the caller picked.
    std::vector<std::string> ids, dates, series_ids, series_dates;
    for (const std::vector<std::string>& fields : classic_events_) {
      ids.push_back(fields.at(0));
      // Field 12 holds the modification text. The prefix keeps the entry from being empty when a
      // test leaves that field out.
      dates.push_back("modified " + fields.at(12));
      // An inventory call has six arguments, the last being "window" or "series". A rows call has
      // three plus pairs of positions, thus an odd number, and can't match. Fields 13 and 14 are
      // the two flags that put an event in the series lists.
      if (arguments.size() == 6 && arguments[5] == "series" &&
          (fields.at(13) == "true" || fields.at(14) == "true")) {
        series_ids.push_back(fields[0]);
        series_dates.push_back(dates.back());
      }
    }
    if (arguments.at(1) == classic_scripts::window_inventory()) {
      // Five encoded rows in a fixed order: the ids, the ids again, their modification texts, then
      // the series ids with theirs. The lists that belong together have equal length, and the two
      // series rows are empty unless series were asked for.
      return {0,
              encoded_row(ids) + encoded_row(ids) + encoded_row(dates) + encoded_row(series_ids) +
                  encoded_row(series_dates) + "\n",
              ""};
    }
    std::string rows;
    // From index 3 on the arguments are pairs of first and last position, counted from 1 with both
    // ends included. "1", "2" thus yields the first two events, and "2", "2" the second alone.
    for (std::size_t i = 3; i + 1 < arguments.size(); i += 2) {
      for (std::size_t index = std::stoul(arguments[i]); index <= std::stoul(arguments[i + 1]);
           ++index) {
        // Turns the position counted from 1 into an index. at() throws if a range reaches past the
        // events that exist.
        rows += row(classic_events_.at(index - 1));
      }
    }
    return {0, rows + "\n", ""};
  }
  void set_classic_events(std::vector<std::vector<std::string>> events) {
    // Widened here already, because classic_answer() reads fields 12 to 14 with at(), which would
    // throw on a shorter row.
    for (auto& fields : events) fields.resize(16);
    classic_events_ = std::move(events);
  }

  test::TempDir home_;
  std::vector<std::vector<std::string>> classic_events_;
  // Neither key exists until a test sets one, so the client is unknown by default.
  std::map<std::string, Preference> preferences_{{"RunningNewOutlook", kMissing},
                                                 {"IsRunningNewOutlook", kMissing}};
  std::string script_output_;
  bool script_fails_ = false;
  int open_exit_status_ = 0;
  std::string open_error_;
  // The handler only captures this and uses the other members when a process is run, by which time
  // the whole fixture has been built.
  test::ScriptedProcessRunner runner_{[this](const ProcessRequest& r) { return answer(r); }};
  FakeNativeSource native_;
  // Declared last because it is built from the runner, the native source and the home, which must
  // exist before it and outlast it.
  OutlookCalendar outlook_{runner_, native_, home_.path()};
};

// The four fields in the order the listing script prints them: id, name, event count, account.
std::string listing_row(const std::string& id, const std::string& name, const std::string& count,
                        const std::string& account) {
  return encoded_row({id, name, count, account});
}

// ---- Detection ----

struct DetectionCase {
  const char* label;
  bool installed;
  // What the keys RunningNewOutlook and IsRunningNewOutlook answer, in the order in which they are
  // asked.
  Preference running;
  Preference is_running;
  std::string legacy_listing;  // osascript's output, or its error text when legacy_fails
  bool legacy_fails;
  // How many calendars the native source lists. They are copies of a single record, as only their
  // number enters the status.
  int native_calendars;
  // The text the native source throws with; unset means that its listing succeeds.
  std::optional<std::string> native_failure;
  OutlookStatus expected;
  // Whether a sync may start. This follows from the mode and not from access: the cases with a
  // failed or empty listing allow it, and only those with an unknown mode refuse.
  bool sync_allowed;
};

// Two rows, one without an account, so a count of 2 shows that a missing account does not drop a
// calendar.
const std::string kTwoCalendars =
    listing_row("1", "Calendar", "12", "ann@example.com") + listing_row("2", "Birthdays", "3", "");
const std::string kAutomationSentence =
    "Could not read Outlook calendars. Open Outlook, check its Automation permission, then try again.";
const std::string kVerified = "Outlook calendar access verified.";
const std::string kUnknownMessage =
    "Outlook's active mode could not be verified. Open Outlook and check again before syncing.";

// RunningNewOutlook is asked first: "0" means classic and "1" New Outlook. Any other answer, a
// missing key or a timeout leaves the choice to IsRunningNewOutlook, and if that does not decide
// either the mode is unknown. So "0" with "1" is classic, while "YES" with "1" is New Outlook. The
// last case fails with blank text, for which a general sentence is put in.
const DetectionCase kDetectionCases[] = {
    {"not installed", false, pref("0"), kMissing, kTwoCalendars, false, 0, {},
     {"not_installed", false, false, 0, "Install Microsoft Outlook for Mac to sync calendars.", {}},
     true},
    {"no key present", true, kMissing, kMissing, kTwoCalendars, false, 0, {},
     {"unknown", true, false, 0, kUnknownMessage, {}}, false},
    {"both keys odd", true, pref("true"), pref(""), kTwoCalendars, false, 0, {},
     {"unknown", true, false, 0, kUnknownMessage, {}}, false},
    {"first deciding key wins over a conflicting second", true, pref("0"), pref("1"), kTwoCalendars,
     false, 0, {}, {"legacy", true, true, 2, kVerified, {}}, true},
    {"odd first key leaves it to the second", true, pref("YES"), pref("1"), "", false, 3, {},
     {"new_outlook", true, true, 3, kVerified, {}}, true},
    {"hanging first key leaves it to the second", true, kHangs, pref("0"), kTwoCalendars, false, 0,
     {}, {"legacy", true, true, 2, kVerified, {}}, true},
    {"legacy listing empty", true, pref("0"), kMissing, "", false, 0, {},
     {"legacy", true, false, 0,
      "No Outlook calendars were found. Open Outlook and wait for your calendars to load, then "
      "check again.",
      {}},
     true},
    {"legacy listing refused", true, pref("0"), kMissing, kAutomationRefused, true, 0, {},
     {"legacy", true, false, 0, kAutomationSentence,
      std::string("AppleScript error: ") + kAutomationRefused},
     true},
    {"New Outlook read failing with the reader's text", true, kMissing, pref("1"), "", false, 0,
     "Open New Outlook and let your calendars sync before running Tavrin.",
     {"new_outlook", true, false, 0,
      "Open New Outlook and let your calendars sync before running Tavrin.",
      "Open New Outlook and let your calendars sync before running Tavrin."},
     true},
    {"failure without text", true, pref("1"), kMissing, "", false, 0, " \n",
     {"new_outlook", true, false, 0, "Could not read Outlook calendars.",
      "Could not read Outlook calendars."},
     true},
};

TEST_F(OutlookCalendarTest, DetectionMatrix) {
  // One fixture serves all cases, so each pass sets every input again, and the calls are counted
  // as differences from the numbers noted before the status is read.
  for (const DetectionCase& c : kDetectionCases) {
    SCOPED_TRACE(c.label);
    c.installed ? install() : uninstall();
    set_client(c.running, c.is_running);
    set_script_answer(c.legacy_listing, c.legacy_fails);
    // With native_calendars at 3 the source lists three copies, and the status must report 3.
    native_.calendars.assign(c.native_calendars, calendar(-7, "Work", 1, "a@b.c"));
    // Copies the empty state as well, which clears a failure left by the case before.
    native_.failure = c.native_failure;
    const std::size_t scripts_before = requests_to("osascript").size();
    const std::size_t preference_reads_before = requests_to("defaults").size();
    const int listings_before = native_.listings;

    EXPECT_EQ(outlook_.detect_outlook(), c.expected);
    // The preferences are read once per status, at most one process per key.
    EXPECT_LE(requests_to("defaults").size() - preference_reads_before, 2u);

    // Worked out before the sync check below runs, so only calls made by detect_outlook() count.
    const bool listed = requests_to("osascript").size() > scripts_before ||
                        native_.listings > listings_before;
    // Calendars are listed only once the mode is known. Without Outlook, or with an unknown mode,
    // neither source may be asked.
    EXPECT_EQ(listed, c.expected.mode == "legacy" || c.expected.mode == "new_outlook");
    if (c.sync_allowed) {
      EXPECT_NO_THROW(outlook_.ensure_outlook_sync_supported());
    } else {
      // The inner handler checks the wording and throws again, so the outer macro can check that
      // an AppError was thrown at all. Without the rethrow, EXPECT_THROW would report that nothing
      // was thrown.
      EXPECT_THROW(
          {
            try {
              outlook_.ensure_outlook_sync_supported();
            } catch (const AppError& error) {
              EXPECT_STREQ(error.what(),
                           "Sync stopped: Outlook's active mode could not be verified. Calendar "
                           "reads may contain outdated data. Open Outlook and check again.");
              throw;
            }
          },
          AppError);
    }
  }
}

TEST_F(OutlookCalendarTest, PreferencesAreReadAgainOnEveryCallWithTheirLimit) {
  set_client(pref("0"), kMissing);
  outlook_.ensure_outlook_sync_supported();
  // Both keys vanish between the calls. A remembered first answer would let the second check pass.
  set_client(kMissing, kMissing);
  EXPECT_THROW(outlook_.ensure_outlook_sync_supported(), AppError);

  const auto reads = requests_to("defaults");
  // Three processes: the first call stops after one key because "0" decides, and the second has to
  // ask for both. reads[2] is therefore the second key of the second call.
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_THAT(reads[0].arguments, ElementsAre("read", "com.microsoft.Outlook", "RunningNewOutlook"));
  EXPECT_THAT(reads[2].arguments,
              ElementsAre("read", "com.microsoft.Outlook", "IsRunningNewOutlook"));
  EXPECT_EQ(reads[0].time_limit, 5s);
}

TEST_F(OutlookCalendarTest, StatusJsonHasErrorOnlyWhenAReadFailed) {
  // The last member is the error. Left empty it must be absent from the text, not written as null
  // or as an empty string.
  EXPECT_EQ(to_json(OutlookStatus{"legacy", true, true, 2, "ok", {}}).dump(),
            R"({"mode":"legacy","installed":true,"calendar_accessible":true,"calendar_count":2,)"
            R"("message":"ok"})");
  EXPECT_EQ(to_json(OutlookStatus{"legacy", true, false, 0, "m", "e"}).dump(),
            R"({"mode":"legacy","installed":true,"calendar_accessible":false,"calendar_count":0,)"
            R"("message":"m","error":"e"})");
}

// ---- Opening ----

TEST_F(OutlookCalendarTest, OpenRunsOpenWithTheApplicationNameAndReportsItsFailure) {
  outlook_.open_outlook();
  const auto opens = requests_to("open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_THAT(opens[0].arguments, ElementsAre("-a", "Microsoft Outlook"));
  EXPECT_EQ(opens[0].time_limit, 15s);

  // The tool's own words become the error, without the line end that standard error carries.
  open_exit_status_ = 1;
  open_error_ = "Unable to find application named 'Microsoft Outlook'\n";
  try {
    outlook_.open_outlook();
    FAIL();
  } catch (const AppError& error) {
    EXPECT_STREQ(error.what(), "Unable to find application named 'Microsoft Outlook'");
  }

  uninstall();
  try {
    outlook_.open_outlook();
    FAIL();
  } catch (const AppError& error) {
    EXPECT_STREQ(error.what(), "Microsoft Outlook is not installed.");
  }
  // Still the two earlier runs: a missing application is noticed before `open` is started.
  EXPECT_EQ(requests_to("open").size(), 2u);
}

// ---- The classic listing ----

TEST_F(OutlookCalendarTest, ListingKeepsWellFormedRowsInOutlooksOrder) {
  set_legacy();
  // Seven rows go in and four come out. Dropped are the id that is no number, the name "missing
  // value" and the blank name. Kept are the name with its tab and line end, left as it is, and the
  // negative id. Accounts are trimmed, names are not. The line end after the last row must not be
  // taken for another row.
  set_script_answer(listing_row("12", "Calendar", "3", "ann@example.com") +
                    listing_row("x", "Bad id", "1", "x@example.com") +
                    listing_row("13", "missing value", "2", "") +
                    listing_row("14", "   ", "1", "") +
                    listing_row("16", " Tabbed\tname\r\n", "7", "  bob@example.com  ") +
                    listing_row("-3", "Negative", "0", "") +
                    listing_row("17", "No account", "0", "") + "\n");
  EXPECT_EQ(outlook_.list_calendars(),
            (std::vector<OutlookCalendarRecord>{calendar(12, "Calendar", 3, "ann@example.com"),
                                                calendar(16, " Tabbed\tname\r\n", 7, "bob@example.com"),
                                                calendar(-3, "Negative", 0, ""),
                                                calendar(17, "No account", 0, "")}));
  const auto scripts = requests_to("osascript");
  ASSERT_EQ(scripts.size(), 1u);
  // Just "-e" and the script: the listing takes no arguments of its own.
  ASSERT_EQ(scripts[0].arguments.size(), 2u);
  EXPECT_EQ(scripts[0].arguments[0], "-e");
  EXPECT_EQ(scripts[0].time_limit, 120s);
}

TEST_F(OutlookCalendarTest, ListingWithAnUnreadableEventCountFails) {
  set_legacy();
  // A bad count is treated more strictly than a bad id. The id drops its own row, while "many"
  // fails the whole listing, including the good row before it.
  set_script_answer(listing_row("12", "Calendar", "3", "") + listing_row("13", "Huge", "many", ""));
  EXPECT_THROW(outlook_.list_legacy_calendars(), AppError);
}

TEST_F(OutlookCalendarTest, ScriptFailureCarriesTrimmedStandardError) {
  // No client is set here: the call names the classic reader itself, so the unknown mode does not
  // matter. The blanks and line ends around the text must be gone from the message.
  set_script_answer("  \n" + std::string(kAutomationRefused) + "\n ", true);
  try {
    outlook_.list_legacy_calendars();
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.what(), std::string("AppleScript error: ") + kAutomationRefused);
  }
}

TEST_F(OutlookCalendarTest, CalendarJsonKeepsEachFormsMembers) {
  // An empty account is still written, as an empty text.
  EXPECT_EQ(to_json(calendar(12, "Calendar", 3, "")).dump(),
            R"({"id":12,"name":"Calendar","event_count":3,"account":""})");
  NativeCalendar native;
  native.id = -42;
  native.name = "Work";
  native.account = "ann@example.com";
  native.event_count = 5;
  native.error = "Outlook restricts programmatic access to an event in ann@example.com. This "
                 "calendar will not sync.";
  const OutlookCalendarRecord record = calendar_record(native);
  EXPECT_EQ(record.id, -42);
  EXPECT_EQ(record.event_count, 5);
  // The record made from a native calendar must be written just like the calendar itself, with its
  // error included, so passing through the common record type loses no member.
  EXPECT_EQ(to_json(record), to_json(native));
}

// ---- Classic event rows ----

TEST_F(OutlookCalendarTest, RowsAreOrderedByStartText) {
  set_legacy();
  // No events have been set yet, so the inventory comes back with empty rows and the read must
  // give an empty list rather than fail.
  EXPECT_THAT(outlook_.get_legacy_events(3, local(2026, 1, 1), local(2026, 2, 1)),
              IsEmpty());
  // Compared as text, "10:00:00" comes before "9:00:00" because '1' sorts before '9', and Monday
  // comes before Tuesday. That puts 3 and 4 first, then 2, then 1, while in time event 2 is the
  // earliest.
  set_classic_events({{"1", "b", "", "Tuesday, January 6, 2026 at 9:00:00 AM"},
                      {"2", "a", "", "Monday, January 5, 2026 at 9:00:00 AM"},
                      {"3", "c", "", "Monday, January 5, 2026 at 10:00:00 AM"},
                      {"4", "d", "", "Monday, January 5, 2026 at 10:00:00 AM"}});
  std::vector<std::string> ids;
  for (const auto& event : outlook_.get_legacy_events(3, local(2026, 1, 1), local(2026, 2, 1))) {
    ids.push_back(event.id_text());
  }
  // Plain text order of Outlook's date texts, which is not the order of time; ties keep Outlook's.
  EXPECT_THAT(ids, ElementsAre("3", "4", "2", "1"));
}

TEST_F(OutlookCalendarTest, ScriptArgumentsAreCalendarDatesAndIndexRangesOutsideTheScriptText) {
  set_legacy();
  // There are no events at this point, so this read ends after its inventory and sends no rows
  // script. Its dates try the padding and the month's end: the year 999 is written "0999", and the
  // day after February 28, 2027 is March 1.
  outlook_.get_legacy_events(123, local(999, 12, 1), local(2027, 2, 28));
  // The "true" is the fourteenth field, index 13, which marks the second event as a series.
  set_classic_events({{"5", "single"},
                      {"9", "master", "", "", "", "", "", "", "", "", "", "", "", "true"}});
  // Times of day are not passed to the script: 23:59 on January 31 still gives that date, and
  // 15:00 on April 30 gives May 1, the day after the window's last.
  const auto read = outlook_.get_window_events(ActiveClient::legacy, 7,
                                               local(2026, 1, 31, 23h) + 59min,
                                               local(2026, 4, 30, 15h), true);
  ASSERT_EQ(read.series.size(), 1u);
  EXPECT_EQ(read.series[0].subject, "master");

  const auto scripts = requests_to("osascript");
  // One inventory for the empty read, then an inventory and a rows script for the second one.
  ASSERT_EQ(scripts.size(), 3u);
  const std::string& inventory = classic_scripts::window_inventory();
  EXPECT_THAT(scripts[0].arguments,
              ElementsAre("-e", inventory, "123", "0999-12-01", "2027-03-01", "window"));
  EXPECT_THAT(scripts[1].arguments,
              ElementsAre("-e", inventory, "7", "2026-01-31", "2026-05-01", "series"));
  // Both events are wanted and they lie next to each other, so they are fetched as the single
  // range 1 to 2.
  EXPECT_THAT(scripts[2].arguments, ElementsAre("-e", classic_scripts::event_rows(), "7", "1", "2"));
  for (const auto& script : scripts) EXPECT_EQ(script.time_limit, 120s);
}

// ---- Routing by client and calendar id ----

TEST_F(OutlookCalendarTest, RoutingByActiveClientAndCalendarId) {
  const LocalTime start = local(2026, 3, 1, 10h);
  const LocalTime end = local(2026, 3, 31, 10h);
  OutlookEvent native_event;
  native_event.id = std::string("hx:" + std::string(64, 'a'));
  // The fake returns this event for any read, so getting it back shows that the native source was
  // used.
  native_.events = {native_event};
  native_.calendars = {calendar(-42, "Work", 1, "ann@example.com")};
  set_script_answer(listing_row("12", "Calendar", "3", ""));

  set_new_outlook();
  // A positive id under New Outlook is a leftover from the classic client. The read is refused,
  // and the single entry in native_.reads below shows that this call never reached the source.
  try {
    outlook_.get_events(12, start, end);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_STREQ(error.what(),
                 "This job still refers to a Legacy Outlook calendar. Migrate its event mappings "
                 "before syncing. Google events are preserved.");
  }
  EXPECT_EQ(outlook_.get_events(-42, start, end), native_.events);
  EXPECT_THAT(native_.reads, ElementsAre(FakeNativeSource::Read{-42, start, end}));
  EXPECT_EQ(outlook_.list_calendars(), native_.calendars);
  EXPECT_THAT(requests_to("osascript"), IsEmpty());

  // The classic reader serves the classic client and also an unknown one. The client decides and
  // not the sign of the id: -42 is passed to the script unchanged.
  for (const Preference& running : {pref("0"), kMissing}) {
    set_client(running, kMissing);
    // The position the next osascript request will take, so the check below looks at this pass's
    // first script and not at one from the pass before.
    const std::size_t before = requests_to("osascript").size();
    set_classic_events({{"1", "classic"}});
    EXPECT_EQ(outlook_.get_events(-42, start, end).at(0).subject, "classic");
    EXPECT_EQ(requests_to("osascript").at(before).arguments.at(2), "-42");
    set_script_answer(listing_row("12", "Calendar", "3", ""));
    EXPECT_EQ(outlook_.list_calendars().at(0).id, 12);
  }
  // Still the one read and one listing made under New Outlook, so the classic passes left the
  // native source alone.
  EXPECT_EQ(native_.reads.size(), 1u);
  EXPECT_EQ(native_.listings, 1);
}

TEST_F(OutlookCalendarTest, NewOutlookWindowsHaveNoSeriesAndSendNoScript) {
  const auto read =
      outlook_.get_window_events(ActiveClient::new_outlook, -42, local(2026, 1, 1), local(2026, 2, 1), true);
  EXPECT_THAT(read.series, IsEmpty());
  EXPECT_THAT(runner_.requests(), IsEmpty());
  EXPECT_EQ(native_.reads.size(), 1u);
}

TEST_F(OutlookCalendarTest, NewOutlookFailuresPassThroughUnchanged) {
  set_new_outlook();
  // Unlike a script failure, which gets "AppleScript error: " in front, the native source's text
  // must arrive word for word.
  native_.failure = "Outlook has not downloaded the full requested range. Available cache: "
                    "2026-01-01T00:00:00+00:00 to 2026-06-01T00:00:00+00:00. Google events are "
                    "preserved.";
  try {
    outlook_.get_events(-42, local(2025, 12, 1), local(2026, 1, 31));
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.what(), *native_.failure);
  }
}

}  // namespace
}  // namespace tavrin
