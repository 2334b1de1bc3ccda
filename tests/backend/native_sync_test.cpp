// The New Outlook sync planner: the comparison rule as a table, the planner's decisions and
// refusals as tables of runs against the fake Google service with scripted Outlook reads, and the
// applying step's writes, conditional failures and crash repair read from the fake's request log.
#include "native_sync.h"

#include <date/date.h>
#include <date/tz.h>

#include <functional>
#include <map>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/error_text.h"
#include "support/environment_variable.h"
#include "support/fake_google_process.h"
#include "support/fake_google_sign_in.h"
#include "support/scripted_http.h"
#include "support/temp_dir.h"
#include "sync_db.h"
#include "util/app_error.h"
#include "util/sha256.h"
#include "util/url.h"

namespace tavrin::native_sync {

// Actions by name in failure messages.
void PrintTo(Action action, std::ostream* out) { *out << action_name(action); }

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr const char* ZONE = "Europe/Berlin";
// The source calendar that a job is bound to on its first run. The refusal test switches to -7
// afterwards and expects the planner to stop.
constexpr std::int64_t OUTLOOK_CALENDAR = -5;
constexpr const char* ACCOUNT = "ann@example.com";
// Every job in these tests uses this same pair id. Copy ids are built from it and the Outlook id,
// so they repeat from job to job, and only the separate calendars keep them apart.
constexpr const char* PAIR = "pair_00000000ab";
// 15:30 in Berlin, nine days before the change to summer time.
const std::chrono::system_clock::time_point NOW =
    date::sys_days{date::year{2026} / 3 / 20} + 14h + 30min;

using test::error_text;

// 10:00 to 11:00 in Berlin, `day` days after NOW's date, as New Outlook writes times.
std::pair<std::string, std::string> meeting_hours(int day) {
  // The days are added in local time before the conversion to UTC, so the meeting stays at 10:00
  // across the clock change: day 1 is March 21 at 09:00 UTC, while day 12 is April 1 at 08:00 UTC.
  const auto start = date::locate_zone(ZONE)->to_sys(date::local_days{date::year{2026} / 3 / 20} +
                                                     date::days{day} + 10h);
  return {format_iso_in_zone(Instant(start), ZONE), format_iso_in_zone(Instant(start + 1h), ZONE)};
}

// A start or end that the user changed in Google to a whole day.
nlohmann::json all_day(const char* day) {
  // In a Google patch a null clears a field. The stored copy has a dateTime, so sending the date
  // alone would leave both forms side by side.
  return {{"date", day}, {"dateTime", nullptr}, {"timeZone", nullptr}};
}

// Builds a timed, busy, non-recurring event in which only the subject and the day vary. The other
// fields are fixed, so a test that changes one of them knows what it started from.
OutlookEvent outlook_event(const std::string& subject, int day) {
  OutlookEvent event;
  // The id depends on the subject alone. Calling this again with the same subject and another day
  // therefore gives the same event moved, and two different events need different subjects.
  event.id = "hx:" + sha256_hex(subject);
  event.calendar_id = OUTLOOK_CALENDAR;
  event.source = "native";
  event.subject = subject;
  event.location = "Room 1";
  std::tie(event.start_time, event.end_time) = meeting_hours(day);
  event.all_day = false;
  event.free_busy = "busy";
  event.is_private = false;
  event.has_reminder = true;
  event.reminder_minutes = 15;
  // A mapping stores this stamp as outlook_modified. A test that changes the event later sets
  // another value, such as "m2", and checks that the mapping took it over.
  event.modified = "m1";
  event.is_recurring = false;
  event.is_occurrence = false;
  event.cancelled = false;
  return event;
}

// ---- The comparison ----

struct ComparisonCase {
  const char* name;
  const char* current;
  const char* wanted;
  bool equal;
};

TEST(Comparison, ComparesWhatTheWantedBodyHasAsGoogleMeansIt) {
  // Must be set before the comparisons run, because one case gives a wall time without an offset
  // that has to be read in Berlin time.
  test::ScopedEnvironmentVariable zone("TZ", ZONE);
  // In the first case 18:00+09:00 and 10:00+01:00 are both 09:00 UTC, and 10:00Z is 11:00 in
  // Berlin, so start and end match although no two texts are alike.
  const ComparisonCase cases[] = {
      {"same instant with another offset, Z, and a wall time in the local zone",
       R"({"summary": "A", "start": {"dateTime": "2026-03-21T18:00:00+09:00"},
           "end": {"dateTime": "2026-03-21T10:00:00Z"}})",
       R"({"summary": "A", "start": {"dateTime": "2026-03-21T10:00:00+01:00"},
           "end": {"dateTime": "2026-03-21T11:00:00", "timeZone": "Europe/Berlin"}})",
       true},
      {"one minute later", R"({"start": {"dateTime": "2026-03-21T10:01:00+01:00"}})",
       R"({"start": {"dateTime": "2026-03-21T10:00:00+01:00"}})", false},
      {"all-day dates", R"({"start": {"date": "2026-03-21"}})",
       R"({"start": {"date": "2026-03-22"}})", false},
      {"Google leaves defaults and empty lists out",
       R"({"summary": "A", "reminders": {"useDefault": false}})",
       R"({"summary": "A", "location": "", "visibility": "default", "transparency": "opaque",
           "reminders": {"useDefault": false, "overrides": []}, "attendees": []})",
       true},
      {"Google leaves an empty title out", R"({"location": "Room 1"})",
       R"({"summary": "", "location": "Room 1"})", true},
      {"Google's default reminders are not no reminders", R"({"reminders": {"useDefault": true}})",
       R"({"reminders": {"useDefault": false, "overrides": []}})", false},
      {"reminder and attendee order, address case and response status do not count",
       R"({"reminders": {"useDefault": false, "overrides": [{"method": "popup", "minutes": 5},
                                                            {"method": "email", "minutes": 30}]},
           "attendees": [{"email": "b@x.org.invalid", "responseStatus": "needsAction"},
                         {"email": "A@X.org.invalid", "displayName": "Ann", "optional": true}]})",
       R"({"reminders": {"useDefault": false, "overrides": [{"method": "email", "minutes": 30},
                                                            {"method": "popup", "minutes": 5}]},
           "attendees": [{"email": "a@x.org.invalid", "displayName": "Ann", "optional": true,
                          "responseStatus": "accepted"},
                         {"email": "b@x.org.invalid", "responseStatus": "accepted"}]})",
       true},
      {"an attendee made optional", R"({"attendees": [{"email": "a@x.org.invalid"}]})",
       R"({"attendees": [{"email": "a@x.org.invalid", "optional": true}]})", false},
      {"attendees of the copy when none are copied", R"({"summary": "A",
           "attendees": [{"email": "a@x.org"}]})",
       R"({"summary": "A"})", true},
      {"title changed in Google", R"({"summary": "Renamed"})", R"({"summary": "A"})", false},
      {"copy made private in Google", R"({"visibility": "private"})",
       R"({"visibility": "default"})", false},
  };
  for (const ComparisonCase& comparison : cases) {
    SCOPED_TRACE(comparison.name);
    // The argument order matters: Google's state comes first and the wanted body second. A field
    // that only the current side has, such as attendees that are not copied, does not count as a
    // difference.
    EXPECT_EQ(matches_wanted(Json::parse(comparison.current), Json::parse(comparison.wanted)),
              comparison.equal);
  }
}

// ---- Planning and applying against the fake Google service ----

// Outlook reads as the test scripts them, with the windows asked for.
class ScriptedOutlook : public SnapshotSource {
 public:
  struct Call {
    std::int64_t calendar_id;
    Instant start;
    Instant end;
  };

  // Records the window before it throws, so a failed read is counted as well. The window is not
  // used to filter: whatever the test put in events is returned, even if it lies outside the dates
  // asked for.
  NativeSelection get_snapshot(std::int64_t calendar_id, Instant start, Instant end) override {
    calls.push_back({calendar_id, start, end});
    if (failure) throw *failure;
    NativeSelection selection;
    // The selection gets its own copy, so a test can change events after planning without touching
    // what was already read.
    selection.events = events;
    selection.calendar.id = calendar_id;
    return selection;
  }

  // The order here is the order in which the plan lists its items, which tests rely on when they
  // look at actions[1].
  std::vector<OutlookEvent> events;
  // When set, every read throws this error until the test clears it.
  std::optional<AppError> failure;
  std::vector<Call> calls;
};

// One job with its own database and its own Google calendar on the shared fake service.
class Job {
 public:
  // Keeps a reference to the fake, which must outlive the job. The calendar has to exist in the
  // fake before the first run lists or writes events in it.
  Job(const test::FakeGoogleProcess& fake, const GoogleCredentials& credentials,
      const std::string& calendar)
      : fake_(fake), calendar_(calendar) {
    // The calendar's own zone is Tokyo while TZ is Berlin, so an event time read in the calendar's
    // zone by mistake would be eight hours off in March before the clock change, and a test would
    // notice.
    fake_.add_account(
        ACCOUNT, nlohmann::json::array(
                     {{{"id", calendar}, {"summary", calendar}, {"time_zone", "Asia/Tokyo"}}}));
    google.attach_credentials(credentials);
    settings.pair_id = PAIR;
    settings.calendar_id = OUTLOOK_CALENDAR;
    settings.google_calendar_id = calendar;
    // Two events, on March 21 and 22, are the starting point of every job. Standup comes first, so
    // Review is the second item and the last one to be applied.
    outlook.events = {outlook_event("Standup", 1), outlook_event("Review", 2)};
  }

  // The namespace is spelled out because this member hides the free function of the same name. A
  // planning error passes through to the caller, and the refusal test catches it.
  Proposal plan() { return native_sync::plan(outlook, google, db, settings, now); }

  // The proposal is taken by reference because applying it writes back into it: a failed item gets
  // its error text there, next to the entry in result.errors.
  SyncResult apply(Proposal& proposal) {
    SyncResult result;
    apply_plan(google, db, proposal, result,
               [this](const std::string& line) { log.push_back(line); });
    return result;
  }

  // Plans and applies in one go and drops the proposal. Tests that look at the actions, or change
  // something between the two steps, call plan and apply themselves.
  SyncResult run() {
    Proposal proposal = plan();
    return apply(proposal);
  }

  // The reference points into outlook.events, so adding or erasing events makes it invalid. The
  // lookup goes by subject, and an event whose subject was changed is no longer found under its
  // old name.
  OutlookEvent& event(const std::string& subject) {
    for (OutlookEvent& event : outlook.events) {
      if (event.subject == subject) return event;
    }
    // A misspelled or removed subject stops the test here instead of letting a check pass on
    // nothing. It also means that mapping, copy_id and copy work only while the event is still in
    // the scripted read.
    throw std::logic_error("no event " + subject);
  }

  std::optional<Mapping> mapping(const std::string& subject) {
    return db.get_mapping(event(subject).id_text(), PAIR);
  }

  // Works the id out from the pair and the Outlook id instead of reading it from the mapping, so
  // the copy can still be found after its mapping was deleted or lost.
  std::string copy_id(const std::string& subject) {
    return "tv" + source_identity(PAIR, event(subject).id_text());
  }

  // The Google copy as the fake stores it (deleted ones included); null when there is none.
  nlohmann::json copy(const std::string& subject) {
    const std::string id = copy_id(subject);
    for (const auto& stored : fake_.admin("GET", events_path())) {
      if (stored.value("id", "") == id) return stored;
    }
    // Indexing this null with a key gives null again, so a check such as copy(...)["status"] fails
    // with a readable mismatch rather than an exception.
    return nullptr;
  }

  // Deleted copies are counted too, since the fake keeps them with the status cancelled. A count
  // that stays at 2 thus shows that no second copy was made under another id.
  std::size_t copies() const { return fake_.admin("GET", events_path()).size(); }

  // Changes behind the planner's back.
  void edit_in_google(const std::string& subject, const nlohmann::json& changes) {
    // The edit goes through the fake's admin path, which google_requests filters out. It still
    // gives the event a new revision, so a plan made earlier fails its condition with 412.
    fake_.admin("PATCH", events_path() + "/" + copy_id(subject), changes);
  }
  void delete_in_google(const std::string& subject) {
    fake_.admin("DELETE", events_path() + "/" + copy_id(subject));
  }

  // The Calendar API requests since the log was last cleared.
  std::vector<nlohmann::json> google_requests(bool writes_only) const {
    std::vector<nlohmann::json> found;
    for (const auto& request : fake_.requests()) {
      // The prefix leaves out the setup and inspection calls under /_sim, so the tests' own edits
      // and deletes are not mistaken for writes by the planner or the applying step.
      if (request.at("path").get<std::string>().starts_with("/calendar/v3") &&
          (!writes_only || request.at("method") != "GET")) {
        found.push_back(request);
      }
    }
    return found;
  }
  // The writes among them as "<method> <status>".
  std::vector<std::string> google_writes() const {
    std::vector<std::string> writes;
    for (const auto& write : google_requests(/*writes_only=*/true)) {
      // The status is part of the text so that a refused write is visible as well: an insert that
      // meets an existing id shows as "POST 409".
      writes.push_back(write["method"].get<std::string>() + " " +
                       std::to_string(write["status"].get<int>()));
    }
    return writes;
  }
  // Called after the arrangement, because the log still holds the writes of the earlier runs and
  // would make a check for no writes fail.
  void forget_requests() const { fake_.admin("DELETE", "/_sim/requests"); }

 private:
  std::string events_path() const {
    // The calendar id contains an @ and has to be encoded to stand as one path segment.
    return "/_sim/calendars/" + percent_encode(calendar_) + "/events";
  }

  const test::FakeGoogleProcess& fake_;
  std::string calendar_;
  // This folder and the clock value below must stay declared before db, whose initializer uses
  // both. Members are built in this order and destroyed in reverse, so the database is gone before
  // its folder.
  test::TempDir folder_;
  // The clock steps forward before it returns, so the first stamp is NOW plus one minute, the next
  // NOW plus two.
  std::chrono::system_clock::time_point db_time_ = NOW;

 public:
  // Each database write happens a minute after the one before, so refreshed stamps differ.
  SyncDB db{folder_ / "sync_state.db", [this] { return db_time_ += 1min; }};
  ScriptedOutlook outlook;
  GoogleCalendar google{"unused.json"};
  NativeJob settings;
  // Passed to the planner and used for its window only. The database stamps run on db_time_, so
  // moving this by ten days does not change them.
  std::chrono::system_clock::time_point now = NOW;
  // Collects the lines that apply_plan reports. Earlier runs add to it too, so the table test
  // empties it after arranging.
  std::vector<std::string> log;
  std::vector<Mapping> earlier_mappings;  // kept by an arrangement for its check
};

class NativeSyncAgainstFake : public ::testing::Test {
 protected:
  // The account has to exist before the sign-in. All members are built before this body runs, so
  // the variable with the fake's address is already set by then.
  NativeSyncAgainstFake() {
    fake_.add_account(ACCOUNT, nlohmann::json::array());
    credentials_ = test::sign_in_at_fake(fake_, ACCOUNT);
  }

  std::unique_ptr<Job> new_job() {
    // The number goes up with each call, giving job1, job2 and so on within one test. Each job
    // gets an empty calendar on the shared fake, and its counts do not include another job's
    // copies.
    return std::make_unique<Job>(fake_, credentials_,
                                 "job" + std::to_string(++jobs_) + "@group.calendar.google.com");
  }

  test::ScopedEnvironmentVariable zone_{"TZ", ZONE};
  test::FakeGoogleProcess fake_;
  // Declared after the fake because it needs the fake's address, and destroyed before it, so the
  // variable does not outlast the server it points to.
  test::ScopedEnvironmentVariable api_{"TAVRIN_GOOGLE_API_URL", fake_.base_url()};
  GoogleCredentials credentials_;
  int jobs_ = 0;
};

using Expected = std::vector<std::pair<std::string, Action>>;

struct PlanCase {
  const char* name;
  std::function<void(Job&)> arrange;  // earlier runs and changes made since
  Expected actions;                   // subject and action of each item, in the read's order
  // May be null when the planned actions alone are the point of the case.
  std::function<void(Job&, const SyncResult&)> check;  // after the plan was applied
};

std::function<void(Job&)> after_first_run(std::function<void(Job&)> then) {
  // The step is captured by value because the returned function runs long after this call has
  // ended.
  return [then](Job& job) {
    job.run();
    then(job);
  };
}

TEST_F(NativeSyncAgainstFake, PlansOneActionPerEventByTheRulesInOrder) {
  const std::vector<PlanCase> cases = {
      {"first run binds the job and creates copies with fixed ids",
       [](Job&) {},
       {{"Standup", Action::create}, {"Review", Action::create}},
       [](Job& job, const SyncResult& result) {
         // Asserted before calls[0] is used. It also shows that planning and applying together
         // read Outlook once.
         ASSERT_EQ(job.outlook.calls.size(), 1u);
         EXPECT_EQ(job.outlook.calls[0].calendar_id, OUTLOOK_CALENDAR);
         // The window runs from 7 days before NOW to 30 days after it, counted in local days. Both
         // ends are at 15:30 in Berlin although the offset changes; 30 times 24 hours would end at
         // 16:30.
         EXPECT_EQ(format_iso_in_zone(job.outlook.calls[0].start, ZONE),
                   "2026-03-13T15:30:00+01:00");
         EXPECT_EQ(format_iso_in_zone(job.outlook.calls[0].end, ZONE), "2026-04-19T15:30:00+02:00");
         EXPECT_EQ(job.db.native_source(PAIR).value().calendar_id, OUTLOOK_CALENDAR);
         EXPECT_EQ(result.created_titles, (std::vector<std::string>{"Standup", "Review"}));
         for (const std::string subject : {"Standup", "Review"}) {
           SCOPED_TRACE(subject);
           const std::string id = job.copy_id(subject);
           EXPECT_EQ(job.mapping(subject).value().google_event_id, id);
           EXPECT_EQ(job.mapping(subject)->outlook_modified, "m1");
           // The private property holds the identity without the "tv" in front, which substr(2)
           // cuts off.
           EXPECT_EQ(job.copy(subject)["extendedProperties"]["private"]["tavrinSource"],
                     id.substr(2));
         }
         EXPECT_THAT(job.log, ElementsAre("Missing cache entries are preserved; only explicit "
                                          "Outlook cancellations can be deleted.",
                                          "Create: Standup", "Create: Review"));
         // The newest log entry belongs to Review because the items are applied in the order of
         // the read.
         const auto logged = job.db.get_recent_logs(1).at(0);
         EXPECT_EQ(logged.action, "create");
         EXPECT_EQ(logged.subject, "Review");
         EXPECT_EQ(logged.detail, "New Outlook local reader");
       }},
      {"second run keeps everything and refreshes when the copies were confirmed",
       after_first_run([](Job& job) { job.earlier_mappings = job.db.get_all_mappings(PAIR); }),
       {{"Standup", Action::keep}, {"Review", Action::keep}},
       [](Job& job, const SyncResult& result) {
         EXPECT_TRUE(job.google_requests(/*writes_only=*/true).empty());
         EXPECT_EQ(result.skipped, 2);
         for (const Mapping& before : job.earlier_mappings) {
           const Mapping after = job.db.get_mapping(before.outlook_id, PAIR).value();
           EXPECT_EQ(after.google_event_id, before.google_event_id);
           // Strictly later, which works because the database clock moves on with every write. A
           // kept event therefore still has its mapping rewritten when its copy was seen.
           EXPECT_GT(after.synced_at, before.synced_at);
         }
       }},
      {"an event missing from the read keeps its copy and mapping",
       after_first_run([](Job& job) {
         std::erase_if(job.outlook.events,
                       [](const auto& event) { return event.subject == "Review"; });
       }),
       {{"Standup", Action::keep}},
       [](Job& job, const SyncResult& result) {
         EXPECT_EQ(result.deleted, 0);
         // Absence from the read is not taken as a removal: the mapping of Review stays although
         // the plan has no item for it.
         EXPECT_EQ(job.db.get_synced_count(PAIR), 2);
         EXPECT_TRUE(job.google_requests(/*writes_only=*/true).empty());
       }},
      {"an event cancelled in Outlook loses its copy",
       after_first_run([](Job& job) { job.event("Standup").cancelled = true; }),
       {{"Standup", Action::remove}, {"Review", Action::keep}},
       [](Job& job, const SyncResult& result) {
         EXPECT_EQ(result.deleted_titles, std::vector<std::string>{"Standup"});
         // Google keeps a deleted event under its id with this status, which is why copy() still
         // finds it.
         EXPECT_EQ(job.copy("Standup")["status"], "cancelled");
         EXPECT_FALSE(job.mapping("Standup").has_value());
       }},
      {"a cancelled event keeps its copy when the job keeps removed events",
       after_first_run([](Job& job) {
         job.settings.delete_removed = false;
         job.event("Standup").cancelled = true;
       }),
       {{"Standup", Action::keep}, {"Review", Action::keep}},
       [](Job& job, const SyncResult& result) {
         EXPECT_EQ(result.skipped, 2);
         EXPECT_EQ(job.copy("Standup")["status"], "confirmed");
         EXPECT_TRUE(job.mapping("Standup").has_value());
         EXPECT_TRUE(job.log.empty()) << "no warning without deleting";
       }},
      {"a hidden event whose copy is already gone only loses its mapping",
       after_first_run([](Job& job) {
         // The copy is deleted directly in Google first, so the removal has nothing left to send.
         // It still counts as one deletion and drops the mapping.
         job.delete_in_google("Standup");
         job.db.hide_event(job.event("Standup").id_text(), "Standup", PAIR);
       }),
       {{"Standup", Action::remove}, {"Review", Action::keep}},
       [](Job& job, const SyncResult& result) {
         EXPECT_TRUE(job.google_requests(/*writes_only=*/true).empty());
         EXPECT_EQ(result.deleted, 1);
         EXPECT_FALSE(job.mapping("Standup").has_value());
       }},
      {"a hidden event is never copied",
       [](Job& job) { job.db.hide_event(job.event("Standup").id_text(), "Standup", PAIR); },
       {{"Standup", Action::skip}, {"Review", Action::create}},
       [](Job& job, const SyncResult&) { EXPECT_TRUE(job.copy("Standup").is_null()); }},
      {"a copy edited in Google is patched back to Outlook's state",
       after_first_run([](Job& job) {
         job.edit_in_google("Review",
                            {{"summary", "Renamed in Google"}, {"location", "Elsewhere"}});
       }),
       {{"Standup", Action::keep}, {"Review", Action::update}},
       [](Job& job, const SyncResult& result) {
         EXPECT_EQ(result.updated_titles, std::vector<std::string>{"Review"});
         EXPECT_EQ(job.copy("Review")["summary"], "Review");
         EXPECT_EQ(job.copy("Review")["location"], "Room 1");
       }},
      {"a copy turned into an all-day event in Google becomes a timed one again",
       after_first_run([](Job& job) {
         job.edit_in_google("Review", {{"start", all_day("2026-03-22")},
                                       {"end", all_day("2026-03-23")}});
       }),
       {{"Standup", Action::keep}, {"Review", Action::update}},
       [](Job& job, const SyncResult& result) {
         // The message after << is evaluated only when the check fails. With an empty list, at(0)
         // would throw if it ran every time.
         EXPECT_TRUE(result.errors.empty()) << result.errors.at(0);
         // The patch has to clear the date as well as set the dateTime, or the copy would have
         // both.
         EXPECT_FALSE(job.copy("Review")["start"].contains("date"));
         EXPECT_EQ(parse_iso_instant(job.copy("Review")["start"]["dateTime"].get<std::string>()),
                   parse_iso_instant(meeting_hours(2).first));
       }},
      {"the same instant written with another offset is kept",
       after_first_run([](Job& job) {
         const auto [start, end] = meeting_hours(2);
         // 10:00 in Berlin on March 22 is 05:00 in New York, which is already on summer time. The
         // text and the zone name differ but the instant does not, so nothing is to be written.
         const auto in_new_york = [](const std::string& text) {
           return nlohmann::json{{"dateTime", format_iso_in_zone(parse_iso_instant(text).value(),
                                                                 "America/New_York")},
                                 {"timeZone", "America/New_York"}};
         };
         job.edit_in_google("Review", {{"start", in_new_york(start)}, {"end", in_new_york(end)}});
       }),
       {{"Standup", Action::keep}, {"Review", Action::keep}},
       nullptr},
      {"occurrences are left alone when recurring events are not included",
       [](Job& job) {
         OutlookEvent occurrence = outlook_event("Weekly", 3);
         occurrence.is_occurrence = true;
         job.outlook.events.push_back(occurrence);
         // The first run still includes recurring events and makes the copy. Switching the setting
         // off afterwards must give the occurrence no item at all, neither an update nor a
         // removal.
         job.run();
         job.settings.include_recurring = false;
       },
       {{"Standup", Action::keep}, {"Review", Action::keep}},
       [](Job& job, const SyncResult&) {
         EXPECT_TRUE(job.mapping("Weekly").has_value());
         EXPECT_EQ(job.copy("Weekly")["status"], "confirmed");
       }},
      {"a mapped copy outside the listed window is fetched by its id",
       [](Job& job) {
         // March 15 is inside the first window, which starts on March 13. Ten days later the
         // window starts on March 23, so the old copy is no longer listed, while the new date,
         // April 1, is inside.
         job.event("Review") = outlook_event("Review", -5);
         job.run();
         job.event("Review") = outlook_event("Review", 12);  // moved in Outlook
         job.now = NOW + date::days{10};
       },
       {{"Standup", Action::keep}, {"Review", Action::update}},
       [](Job& job, const SyncResult&) {
         const auto moved =
             parse_iso_instant(job.copy("Review")["start"]["dateTime"].get<std::string>());
         EXPECT_EQ(moved, parse_iso_instant(meeting_hours(12).first));
         int fetched = 0;
         for (const auto& request : job.google_requests(/*writes_only=*/false)) {
           // The comparison adds 1 or 0. Only a read of the single event ends with its id, so the
           // listing of the calendar is not counted.
           fetched += request["method"] == "GET" &&
                      request["path"].get<std::string>().ends_with(job.copy_id("Review"));
         }
         EXPECT_EQ(fetched, 1);
       }},
      {"a copy the user deleted in Google is not made again",
       after_first_run([](Job& job) { job.delete_in_google("Review"); }),
       {{"Standup", Action::keep}, {"Review", Action::create}},
       [](Job& job, const SyncResult& result) {
         // The plan still says create, as a deleted copy is not among the listed ones. The refusal
         // comes while applying, and Standup is not affected by it.
         EXPECT_EQ(result.errors,
                   std::vector<std::string>{"Create Review: The matching Google event was deleted. "
                                            "Review it before recreating this event."});
         EXPECT_EQ(job.copy("Review")["status"], "cancelled");
         EXPECT_EQ(job.copies(), 2u);
       }},
      {"an event unhidden after the job removed its copy gets that copy back",
       after_first_run([](Job& job) {
         job.db.hide_event(job.event("Review").id_text(), "Review", PAIR);
         // This run deletes the copy and its mapping on behalf of the job. The result differs from
         // the case above because there the user deleted the copy.
         job.run();
         job.db.unhide_event(job.event("Review").id_text(), PAIR);
       }),
       {{"Standup", Action::keep}, {"Review", Action::create}},
       [](Job& job, const SyncResult& result) {
         EXPECT_TRUE(result.errors.empty()) << result.errors.at(0);
         EXPECT_EQ(job.copy("Review")["status"], "confirmed");
         EXPECT_EQ(job.mapping("Review").value().google_event_id, job.copy_id("Review"));
         // The count stays at 2, so the deleted copy was revived under its old id and not replaced
         // by a new one.
         EXPECT_EQ(job.copies(), 2u);
       }},
      {"a cancellation undone after the job removed the copy brings the copy back",
       after_first_run([](Job& job) {
         job.event("Review").cancelled = true;
         job.run();
         job.event("Review").cancelled = false;
       }),
       {{"Standup", Action::keep}, {"Review", Action::create}},
       [](Job& job, const SyncResult& result) {
         EXPECT_TRUE(result.errors.empty()) << result.errors.at(0);
         EXPECT_EQ(job.copy("Review")["status"], "confirmed");
       }},
  };
  for (const PlanCase& plan_case : cases) {
    SCOPED_TRACE(plan_case.name);
    const auto job = new_job();
    plan_case.arrange(*job);
    // The log, the recorded reads and the requests of the arrangement are dropped here, so that
    // the checks see just the plan and its applying.
    job->log.clear();
    job->outlook.calls.clear();
    job->forget_requests();

    Proposal proposal = job->plan();
    Expected planned;
    for (const ActionItem& item : proposal.actions) {
      planned.emplace_back(text_or_empty(item.event.subject), item.action);
    }
    // Compares the whole list, so a missing item, an extra one or another order fails as well as a
    // wrong action.
    EXPECT_EQ(planned, plan_case.actions);
    const SyncResult result = job->apply(proposal);
    if (plan_case.check) plan_case.check(*job, result);
  }
}

struct RefusalCase {
  const char* name;
  std::function<void(Job&)> arrange;
  const char* error;
};

TEST_F(NativeSyncAgainstFake, RefusesBeforeAnyWrite) {
  const std::vector<RefusalCase> cases = {
      {"mappings left from a classic Outlook source and no binding",
       [](Job& job) { job.db.upsert_mapping("4711", "legacy0001", "x", "Old", PAIR); },
       "Existing Google mappings need a reviewed native identity migration before this job can "
       "sync."},
      {"another calendar than the bound one, also after the job was reset",
       [](Job& job) {
         job.run();
         // Clears the mappings, the hidden events and the cache. The binding to the first calendar
         // is kept apart from these and survives, so the change is still refused.
         job.db.clear_all_mappings(PAIR);
         job.db.clear_hidden_events(PAIR);
         job.db.clear_event_cache(PAIR);
         job.settings.calendar_id = -7;
       },
       "This job is mapped to a different source calendar. Its Google mappings must be migrated "
       "before changing sources."},
      {"two events with one identity",
       [](Job& job) {
         // A copy with another subject but the same id, taken before push_back can move the events
         // that the reference points into.
         OutlookEvent twin = job.event("Review");
         twin.subject = "Review (twin)";
         job.outlook.events.push_back(twin);
       },
       "Outlook returned ambiguous event identities; no Google events were changed."},
      {"a failed Outlook read",
       [](Job& job) {
         job.outlook.failure = AppError::unavailable(
             "Open New Outlook and let your calendars sync before running Tavrin.");
       },
       "Open New Outlook and let your calendars sync before running Tavrin."},
      {"an attendee list Outlook has not cached",
       [](Job& job) {
         job.settings.copy_attendees = true;
         // An empty list marked as incomplete. Taking it at its word would strip the attendees
         // from the Google copy, so planning stops instead.
         job.event("Review").attendees = std::vector<OutlookAttendee>{};
         job.event("Review").attendees_complete = false;
       },
       "Outlook has not cached the complete attendee list; sync stopped to preserve the Google "
       "event."},
  };
  for (const RefusalCase& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    const auto job = new_job();
    refusal.arrange(*job);
    job->forget_requests();
    // Taken after the arrangement, as some cases bind the job or write mappings there. For a job
    // without a binding this is empty and must still be empty after the refusal.
    const auto binding = job->db.native_source(PAIR);
    const auto mappings = job->db.get_all_mappings(PAIR);

    EXPECT_EQ(error_text([&] { job->plan(); }), refusal.error);
    // Looks at writes only, because a refusal may come after Google was read.
    EXPECT_TRUE(job->google_requests(/*writes_only=*/true).empty());
    EXPECT_EQ(job->db.native_source(PAIR), binding);
    EXPECT_EQ(job->db.get_all_mappings(PAIR), mappings);
  }
}

TEST_F(NativeSyncAgainstFake, EveryWriteIsSilentAndEveryChangeConditional) {
  const auto job = new_job();
  job->run();  // inserts
  job->edit_in_google("Review", {{"summary", "Renamed"}});
  job->event("Standup").cancelled = true;
  // The requests are not cleared between the two runs, so the loop below sees the two inserts of
  // the first run along with this patch and delete.
  const SyncResult result = job->run();  // a patch and a delete
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(result.summary(), "1 updated, 1 deleted");

  std::map<std::string, int> methods;
  for (const auto& write : job->google_requests(/*writes_only=*/true)) {
    SCOPED_TRACE(write.dump());
    ++methods[write["method"]];
    // The default turns a missing parameter into a failed check instead of an exception, and the
    // trace then prints the request.
    EXPECT_EQ(write["query"].value("sendUpdates", ""), "none");
    if (write["method"] == "POST") {
      const std::string id = write["body"]["id"];
      EXPECT_THAT(id, StartsWith("tv"));
      EXPECT_EQ(write["body"]["extendedProperties"]["private"]["tavrinSource"], id.substr(2));
    } else {
      // An ETag is a quoted string, so the header starts with a quotation mark. A missing header
      // reads as empty and fails.
      EXPECT_THAT(write["headers"].value("If-Match", ""), StartsWith("\""));
    }
  }
  // The full map also shows that no write was sent twice and that no other method was used.
  EXPECT_EQ(methods, (std::map<std::string, int>{{"DELETE", 1}, {"PATCH", 1}, {"POST", 2}}));
}

TEST_F(NativeSyncAgainstFake, ACopyChangedAfterPlanningFailsOnlyItsOwnItem) {
  const auto job = new_job();
  job->run();
  job->edit_in_google("Standup", {{"summary", "Edited"}});
  job->edit_in_google("Review", {{"summary", "Edited"}});
  const Mapping before = job->mapping("Review").value();
  // The plan holds the revisions that both copies have now. The next edit changes only Review's,
  // so Standup's patch still meets its condition.
  Proposal proposal = job->plan();
  job->edit_in_google("Review", {{"summary", "Edited again"}});  // between planning and applying

  const SyncResult result = job->apply(proposal);
  EXPECT_EQ(result.updated_titles, std::vector<std::string>{"Standup"});
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0], "Update Review: Google Calendar API error 412: Precondition Failed");
  EXPECT_EQ(proposal.actions[1].error, "Google Calendar API error 412: Precondition Failed");
  EXPECT_EQ(job->copy("Review")["summary"], "Edited again");
  // The failed item leaves its mapping's stamp alone, so the mapping does not claim a sync that
  // did not happen.
  EXPECT_EQ(job->mapping("Review")->synced_at, before.synced_at);
  const SyncLogEntry logged = job->db.get_recent_logs(1).at(0);
  EXPECT_EQ(logged.action, "error");
  EXPECT_EQ(logged.subject, "Review");
  EXPECT_EQ(logged.detail, "Google Calendar API error 412: Precondition Failed");
}

// The process stopped after Google took an insert and before the mapping was written: the next
// run finds the copy by its fixed id and treats it as the event's, whatever became of the event.
TEST_F(NativeSyncAgainstFake, ACopyWhoseMappingWasLostIsAdoptedNotDuplicated) {
  struct Case {
    const char* name;
    std::function<void(Job&, OutlookEvent&)> change;
    Action action;
    // The write requests expected after the mapping is lost, as google_writes gives them. An empty
    // list means that the copy is taken over without touching it.
    std::vector<std::string> writes;
    bool mapped;
    const char* status;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](Job&, OutlookEvent&) {}, Action::keep, {}, true, "confirmed"},
      {"changed since",
       [](Job&, OutlookEvent& review) {
         review.location = "Room 9";
         review.modified = "m2";
       },
       Action::update, {"PATCH 200"}, true, "confirmed"},
      {"hidden since",
       [](Job& job, OutlookEvent& review) { job.db.hide_event(review.id_text(), "Review", PAIR); },
       Action::remove, {"DELETE 204"}, false, "cancelled"},
      {"cancelled since", [](Job&, OutlookEvent& review) { review.cancelled = true; },
       Action::remove, {"DELETE 204"}, false, "cancelled"},
      {"cancelled since, removed events kept",
       [](Job& job, OutlookEvent& review) {
         job.settings.delete_removed = false;
         review.cancelled = true;
       },
       Action::keep, {}, true, "confirmed"},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const auto job = new_job();
    job->run();
    OutlookEvent& review = job->event("Review");
    // Deleting only the mapping leaves the state that a crash would: the copy is in Google, and
    // the database knows nothing of it.
    job->db.delete_mapping(review.id_text(), PAIR);
    test_case.change(*job, review);
    job->forget_requests();

    Proposal proposal = job->plan();
    // Asserted because the next line reads the second item, which is Review.
    ASSERT_EQ(proposal.actions.size(), 2u);
    EXPECT_EQ(proposal.actions[1].action, test_case.action);
    const SyncResult result = job->apply(proposal);
    EXPECT_TRUE(result.errors.empty()) << result.errors.at(0);
    EXPECT_EQ(job->google_writes(), test_case.writes);
    EXPECT_EQ(job->copies(), 2u);
    EXPECT_EQ(job->copy("Review")["status"], test_case.status);
    EXPECT_EQ(job->mapping("Review").has_value(), test_case.mapped);
    if (test_case.mapped) {
      EXPECT_EQ(job->mapping("Review")->google_event_id, job->copy_id("Review"));
      // For the changed event this is "m2", so the new mapping carries the event's present stamp
      // and not the one from the first run.
      EXPECT_EQ(job->mapping("Review")->outlook_modified, review.modified);
    }
  }
}

// An event moved out of the listed window keeps its copy where it was: the insert meets the
// copy's id and adopts it.
TEST_F(NativeSyncAgainstFake, AnUnlistedCopyWhoseMappingWasLostIsAdoptedOnInsert) {
  const auto job = new_job();
  job->run();
  OutlookEvent& review = job->event("Review");
  job->db.delete_mapping(review.id_text(), PAIR);
  // January is before the window, so the listing misses the copy, and with the mapping gone there
  // is no stored id to fetch it by. The planner can only propose a create.
  job->edit_in_google("Review", {{"start", all_day("2026-01-01")}, {"end", all_day("2026-01-02")}});
  job->forget_requests();

  const SyncResult result = job->run();
  EXPECT_TRUE(result.errors.empty()) << result.errors.at(0);
  EXPECT_EQ(result.created_titles, std::vector<std::string>{"Review"});
  EXPECT_EQ(job->copies(), 2u);
  EXPECT_EQ(job->mapping("Review").value().google_event_id, job->copy_id("Review"));
  // The insert is refused because the id is taken, and the patch that follows sets the existing
  // copy to Outlook's state. To the user it still counts as created.
  EXPECT_THAT(job->google_writes(), ElementsAre("POST 409", "PATCH 200"));
}

// Google answers without an ETag cannot happen against the fake; a scripted answer shows the stop.
TEST(NativeSyncPlanning, StopsWhenGoogleGivesNoRevisionForAChange) {
  test::ScopedEnvironmentVariable zone("TZ", ZONE);
  test::ScopedEnvironmentVariable base("TAVRIN_GOOGLE_API_URL", "https://calendar.example.test");
  const OutlookEvent review = outlook_event("Review", 2);
  const std::string copy_id = "tv" + source_identity(PAIR, review.id_text());
  // Every request gets the same answer, a listing with one event. The lambda refers to copy_id,
  // which must therefore live as long as http.
  test::ScriptedHttp http([&](const TransportRequest&) {
    // The summary differs from the Outlook subject, so a change is needed, and only a change needs
    // the revision that is missing here.
    const Json copy_without_etag = {{"id", copy_id}, {"summary", "Edited"}};
    return test::json_answer(200, Json{{"items", Json::array({copy_without_etag})}}.dump());
  });
  GoogleCalendar google("unused.json", http.make_transport());
  GoogleCredentials credentials;
  credentials.token = "access-1";
  credentials.scopes = {std::string(CALENDAR_SCOPE)};
  // Set from the real clock and not from NOW, which is a fixed date, so the token has an hour left
  // whenever the test runs.
  credentials.expiry = date::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 1h;
  google.attach_credentials(credentials);
  test::TempDir folder;
  SyncDB db(folder / "sync_state.db");
  // Without the binding, the mapping written next would count as left from a classic source, and
  // planning would stop with that error instead.
  db.bind_native_source(PAIR, OUTLOOK_CALENDAR);
  db.upsert_mapping(review.id_text(), copy_id, "m1", "Review", PAIR);
  ScriptedOutlook outlook;
  outlook.events = {review};
  NativeJob job;
  job.pair_id = PAIR;
  job.calendar_id = OUTLOOK_CALENDAR;
  job.google_calendar_id = "team@group.calendar.google.com";

  // The error comes from planning itself, so there is no proposal that could be applied.
  EXPECT_EQ(error_text([&] { plan(outlook, google, db, job, NOW); }),
            "Google did not return a revision for an event; sync stopped.");
}

}  // namespace
}  // namespace tavrin::native_sync
