// The local API end to end: a real tavrin-backend in a simulated home (classic Outlook active),
// signed in to the fake Google service through its own browser sign-in.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_state.h"
#include "config_store.h"
#include "google_credentials.h"
#include "platform/stop_signals.h"
#include "support/cached_row.h"
#include "support/environment_variable.h"
#include "support/recording_browser.h"
#include "support/service_under_test.h"
#include "sync_db.h"
#include "util/local_time.h"
#include "util/sha256.h"

namespace tavrin {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;
using test::Answer;
using test::cached_row;
using test::ServiceUnderTest;
using namespace std::chrono_literals;

// Jobs on this calendar serve tests where the run itself or the job's settings matter and not the
// events it would copy.
constexpr std::int64_t kEmptyCalendar = 3;  // classic Outlook's "Holidays"
// Jobs on this calendar give a run something to send to Google. Tests count on a first run
// creating at least ten events from it.
constexpr std::int64_t kBusyCalendar = 1;   // classic Outlook's "Calendar", with events and series
// Refresh, reset, undo, delete and hide refuse with this sentence while a sync runs. Sync,
// preview, verify and repair refuse with a different one, so the two must not be swapped.
constexpr const char* kSyncRunning = "A sync is running. Try again when it finishes.";

// The member names of a JSON object text, in the order they were written.
std::vector<std::string> member_order(const std::string& text) {
  // The plain json type sorts object members by name, so only ordered_json can show the written
  // order.
  const nlohmann::ordered_json document = nlohmann::ordered_json::parse(text);
  std::vector<std::string> names;
  // The text is parsed into a named local first because items() merely refers to its document.
  // Iterating over items() of a temporary would read a destroyed object.
  for (const auto& [name, value] : document.items()) names.push_back(name);
  return names;
}

// GoogleTest builds a new fixture for each test, so no jobs, accounts or log lines carry over.
// Tests that must lay out files before the service reads them use plain TEST with their own
// ServiceUnderTest instead.
class BackendApiProcess : public ::testing::Test {
 protected:
  // The service runs but nobody is signed in. A test that needs a Google account calls connect()
  // itself.
  void SetUp() override { service.start(); }
  ServiceUnderTest service;
};

// A missing detail gives an empty string, so a comparison fails with a readable message. The
// detail must be text: value() throws when the member has another type, as in the 422 answers,
// whose detail is a list.
std::string detail_of(const Answer& answer) { return answer.body.value("detail", ""); }

// Signs a@example.com in and stops the service, so that the test can lay out its files.
void sign_in_and_stop(ServiceUnderTest& service) {
  // The account must be connected through a running service first, since the sign-in leaves the
  // stored token that the later process starts with.
  service.start();
  service.connect("a@example.com");
  service.process().send_signal(SIGTERM);
  // Waiting for the exit matters, since a process still shutting down could write to the files the
  // test is about to replace. ASSERT only leaves this helper, not the test, which is why callers
  // wrap it in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(service.process().wait_for_exit(), 0);
}

// --- jobs --------------------------------------------------------------------------------------

TEST_F(BackendApiProcess, JobsAreSavedReplacedAndDeleted) {
  service.connect("a@example.com");

  // Both the id and the account are left open here. The service has to make up an id and work out
  // the account from the calendar.
  const json created =
      service.save_job("", "", "a-cal", kEmptyCalendar, {{"google_account_id", nullptr}});
  const std::string id = created.at("id");
  // regex_match must cover the whole text, so the id is exactly "pair_" and ten lowercase hex
  // digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("pair_[0-9a-f]{10}"))) << id;
  EXPECT_EQ(created.at("google_account_id"), "a@example.com");  // the account that sees a-cal
  EXPECT_EQ(created.at("tracked_count"), 0);
  EXPECT_TRUE(service.logged("] Saved sync pair " + id));

  // Saving under an id that exists replaces the job, so the listing still holds one entry, under
  // its new name.
  service.save_job(id, "a@example.com", "a-cal", kEmptyCalendar, {{"name", "Renamed"}});
  const json listed = service.get("/sync-pairs").body;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("name"), "Renamed");

  // The account id is stored in lower case, whatever case the caller sends. Nobody has signed in
  // as b here, so a job can be saved before its account is connected.
  EXPECT_EQ(
      service.save_job("caps", "B@Example.COM", "b-cal", kEmptyCalendar).at("google_account_id"),
      "b@example.com");
  EXPECT_EQ(service.get("/sync-pairs").body.size(), 2u);

  // The body has a wrong type in days_back, which is caught before anything is stored: the listing
  // still has two jobs afterwards.
  const Answer wrong = service.post("/sync-pairs", {{"name", "x"}, {"days_back", "many"}});
  EXPECT_EQ(wrong.status, 422);
  EXPECT_THAT(wrong.body.at("detail").at(0).at("msg").get<std::string>(), HasSubstr("days_back"));
  EXPECT_EQ(service.get("/sync-pairs").body.size(), 2u);

  // Deleting an unknown id gets the same answer as deleting a real one, so a repeated delete is
  // harmless to the caller.
  EXPECT_EQ(service.del("/sync-pairs/no-such-job").body, json({{"deleted", true}}));
  EXPECT_EQ(service.del("/sync-pairs/" + id).body, json({{"deleted", true}}));
  EXPECT_TRUE(service.logged("] Deleted sync pair " + id));
  EXPECT_EQ(service.get("/sync-pairs").body.at(0).at("id"), "caps");
}

// Ids go into URL paths and log lines, names into every listing the interface polls, and the
// window into the dates read from Outlook.
TEST_F(BackendApiProcess, SavingRefusesUnusableIdsNamesAndWindows) {
  // One refused save: the body to send, the member the answer must blame, and a part of the
  // message it must give.
  struct Case {
    json body;
    const char* member;
    const char* message;
  };
  // The lengths sit one past their limits: 101 characters against 100 for an id, 501 against 500
  // for a name. The id with a line break would otherwise put a made-up "] Deleted sync pair x"
  // line into the log. The window is tried below its range with -1 and far above it with
  // 2000000000, both valid integers that only a range check can turn down.
  const Case cases[] = {
      {{{"id", "a/b"}}, "id", R"(id may hold only letters, digits, "_" and "-".)"},
      {{{"id", "ok\n] Deleted sync pair x"}}, "id", "id may hold only letters"},
      {{{"id", std::string(101, 'a')}}, "id", "id must be at most 100 characters long."},
      {{{"name", std::string(501, 'n')}}, "name",
       "name must be at most 500 characters long, not 501."},
      {{{"days_back", -1}}, "days_back",
       "days_back must be between 0 and 3650 days (ten years), not -1."},
      {{{"days_ahead", 2000000000}}, "days_ahead", "not 2000000000."},
  };
  for (const Case& c : cases) {
    const Answer refused = service.post("/sync-pairs", c.body);
    EXPECT_EQ(refused.status, 422) << c.body;
    const json problem = refused.body.at("detail").at(0);
    // Two plain strings in braces make a JSON array, not an object, so this compares with the list
    // "body", member name.
    EXPECT_EQ(problem.at("loc"), json({"body", c.member})) << c.body;
    EXPECT_THAT(problem.at("msg").get<std::string>(), HasSubstr(c.message)) << c.body;
  }
  // One look after all the cases is enough: a single refused save that had been stored would show
  // up here.
  EXPECT_EQ(service.get("/sync-pairs").body, json::array());

  // A job stored before the rule stays editable under its id.
  SyncPair old;
  // The space and the dot break the id rule, so this job could not be created through the API.
  old.id = "old job.1";
  // The job is written straight to the file while the service runs. The save that follows must
  // find it there, as an unknown id of this form would be refused.
  ConfigStore(service.data_dir() / "sync_config.json").upsert_pair(old);
  const Answer saved = service.post("/sync-pairs", {{"id", "old job.1"}, {"name", "Renamed"}});
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(service.stored_job("old job.1").at("name"), "Renamed");
  // A new id using each permitted kind of character is accepted as given. Empty calendar ids do
  // not stop a save either.
  EXPECT_EQ(service.save_job("new_Job-2", "", "", 0).at("id"), "new_Job-2");
}

// A hand edit of sync_config.json that leaves a member unusable stops its own job, with a sentence
// that names the job and the member, and nothing else; the value stays in the file as written.
TEST(BackendApiHandEditedJobs, AnUnusableMemberStopsOnlyItsJobAndStaysInTheFile) {
  ServiceUnderTest service;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_stop(service));

  // One hand edit: the job's id, the member made unusable, its value, and the end of the sentence
  // that must report it.
  struct Case {
    const char* id;
    const char* member;
    json value;
    const char* problem;
  };
  // The first value has the wrong type, the second the right type but a number outside the range.
  // Both must lead to the same handling.
  const Case cases[] = {
      {"typed", "outlook_calendar_id", "5",
       R"(its outlook_calendar_id in sync_config.json must be a whole number or null, not "5".)"},
      {"window", "days_back", -1,
       "its days_back must be between 0 and 3650 days (ten years), not -1."},
  };
  // The interval of 0 keeps the scheduler away from this job, so its run further down is the
  // test's own.
  const json good = {{"id", "good"},
                     {"outlook_calendar_id", kEmptyCalendar},
                     {"google_calendar_id", "a-cal"},
                     {"google_account_id", "a@example.com"},
                     {"sync_interval", 0}};
  // The usable job goes first, which puts case i at position i + 1 of the listing.
  json pairs = json::array({good});
  for (const Case& c : cases) {
    json job = good;
    job["id"] = c.id;
    job["sync_interval"] = 15;
    job["last_sync"] = "2020-01-01 09:00 AM";  // overdue: the first scheduler pass runs it
    // The bad value is set last, so that it wins over whatever the copied job held under that
    // name.
    job[c.member] = c.value;
    pairs.push_back(job);
  }
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the service starts and reads the file.
  std::ofstream(service.data_dir() / "sync_config.json")
      << json({{"version", 2}, {"pairs", pairs}}).dump();
  service.start();

  // The scheduler's log line, the listing's config_error and the refused manual run must all carry
  // this one sentence.
  const auto problem_of = [](const Case& c) {
    return std::string("Sync pair ") + c.id + " cannot be used until it is corrected: " + c.problem;
  };
  // The first scheduler pass reports both jobs; manual runs wait for it, since it holds the sync
  // lock while it tries them.
  for (const Case& c : cases) {
    EXPECT_TRUE(service.wait_for_log(std::string("] Scheduled sync skipped for pair ") + c.id +
                                     ": " + problem_of(c)));
  }
  const json listed = service.get("/sync-pairs").body;
  // The checks below index up to entry 2, so a shorter listing has to end the test here.
  ASSERT_EQ(listed.size(), 3u) << listed;
  EXPECT_FALSE(listed[0].contains("config_error"));
  EXPECT_EQ(listed[1].at("outlook_calendar_id"), nullptr);  // as the interface expects its type
  // The usable job runs although two others in the same file are broken.
  EXPECT_EQ(service.post("/sync-pairs/good/sync").status, 200);
  // The index is needed because the usable job shifts the listing by one against the cases.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(listed[i + 1].at("config_error"), problem_of(c));
    const Answer run = service.post(std::string("/sync-pairs/") + c.id + "/sync");
    EXPECT_EQ(run.status, 400);
    EXPECT_EQ(detail_of(run), problem_of(c));
    // Checked after the listing and the run, so neither has replaced the odd value with null or a
    // default.
    EXPECT_EQ(service.stored_job(c.id).at(c.member), c.value);
  }
  // A general failure line would mean that a bad job had broken off the whole scheduler pass
  // instead of being skipped by itself.
  EXPECT_FALSE(service.logged("Background scheduler iteration failed"));
}

// A damaged sync_config.json stops every job endpoint with the store's sentence, a change as a
// conflict, and is never written over; the state snapshot still answers, with the sentence where
// the jobs would be.
TEST(BackendApiHandEditedJobs, ADamagedFileIsNamedByEveryJobEndpointAndStaysAsItIs) {
  ServiceUnderTest service;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_stop(service));
  const std::filesystem::path file = service.data_dir() / "sync_config.json";
  // The text breaks off inside a string, in the middle of the name, as a write cut short would
  // leave it.
  const std::string cut = R"({"version": 2, "pairs": [{"id": "p1", "name": "Wo)";
  std::ofstream(file) << cut;
  // The service must start despite the damaged file. Otherwise no endpoint could tell the user
  // what is wrong.
  service.start();

  // The byte count comes from the text itself, so the expected sentence stays right when the
  // sample is edited.
  const std::string sentence = "The sync configuration file " + file.string() +
                               " cannot be used. It breaks off after " +
                               std::to_string(cut.size()) + " bytes, before its JSON is complete.";
  // Changes to the job list answer 409, while the listing and the calls that act on a job answer
  // 500. The calls include an existing-looking id and a new job, since either save would rewrite
  // the file. The lambdas hold the service by reference and run within this scope only.
  const std::pair<std::function<Answer()>, int> calls[] = {
      {[&] { return service.get("/sync-pairs"); }, 500},
      {[&] { return service.post("/sync-pairs", {{"id", "p1"}, {"name", "Work"}}); }, 409},
      {[&] { return service.post("/sync-pairs", {{"name", "New"}}); }, 409},
      {[&] { return service.del("/sync-pairs/p1"); }, 409},
      {[&] { return service.post("/sync-pairs/p1/sync"); }, 500},
      {[&] { return service.post("/sync-pairs/p1/reset"); }, 500},
  };
  for (const auto& [call, status] : calls) {
    const Answer answer = call();
    EXPECT_EQ(answer.status, status) << answer.text;
    EXPECT_EQ(detail_of(answer), sentence);
  }

  // The snapshot has to answer 200 here: its accounts do not depend on the damaged file, and the
  // interface still needs them.
  const Answer state = service.get("/state");
  ASSERT_EQ(state.status, 200) << state.text;
  EXPECT_EQ(state.body.at("pairs"), json::array());
  EXPECT_EQ(state.body.at("pairs_error"), sentence);
  EXPECT_EQ(state.body.at("google_accounts").at(0).at("id"), "a@example.com");
  EXPECT_EQ(service.get("/google/accounts").status, 200);

  // The file is compared byte for byte after all the calls, so even a rewrite that kept the jobs
  // would be noticed.
  std::ostringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_EQ(text.str(), cut);
}

// A copy whose deletion failed stays tracked: forgotten, it would sit in Google beside the copy
// that the next run makes.
TEST_F(BackendApiProcess, ResetRemovesTrackedCopiesAndKeepsTheOnesItCouldNotDelete) {
  service.connect("a@example.com");
  service.save_job("p1", "a@example.com", "a-cal", kEmptyCalendar);
  // This is a second connection to the database of the running service. It prepares the mappings
  // and later sees what the reset left.
  SyncDB db(service.data_dir() / "sync_state.db");
  std::vector<std::string> google_ids;
  for (const char* subject : {"First", "Second", "Third"}) {
    // The copies are made directly in the fake Google, without a sync, so that their ids are known
    // and can be tied to made-up Outlook ids.
    const json event = service.google().admin("POST", "/_sim/calendars/a-cal/events",
                                              {{"summary", subject},
                                               {"start", {{"dateTime", "2026-03-03T09:00:00Z"}}},
                                               {"end", {{"dateTime", "2026-03-03T10:00:00Z"}}}});
    google_ids.push_back(event.at("id"));
    db.upsert_mapping(std::string("o-") + subject, google_ids.back(), "m", subject, "p1");
  }
  db.hide_event("o-hidden", "Hidden", "p1");
  // Only the second copy's DELETE fails, and only once. The count of 1 is what lets the second
  // reset below succeed.
  service.google().admin(
      "POST", "/_sim/faults",
      {{"method", "DELETE"}, {"path_contains", google_ids[1]}, {"status", 500}, {"count", 1}});

  const Answer reset = service.post("/sync-pairs/p1/reset");
  ASSERT_EQ(reset.status, 200) << reset.body;
  // Of three tracked copies two are deleted and one fails, so exactly one is still tracked.
  EXPECT_EQ(reset.body, json({{"deleted", 2}, {"errors", 1}, {"tracked_count", 1}}));
  const std::vector<Mapping> left = db.get_all_mappings("p1");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].google_event_id, google_ids[1]);
  EXPECT_EQ(db.get_hidden_ids("p1"), std::set<std::string>{"o-hidden"});  // not touched by a reset
  EXPECT_TRUE(service.logged("] Reset warning for Second: "));
  EXPECT_TRUE(service.logged("] Reset complete for pair p1: deleted=2, errors=1"));
  EXPECT_EQ(service.get("/sync-pairs").body.at(0).at("tracked_count"), 1);

  // The fault is used up, and the copy that stayed tracked can be tried again. Had the first reset
  // forgotten it, this answer would report nothing deleted.
  EXPECT_EQ(service.post("/sync-pairs/p1/reset").body,
            json({{"deleted", 1}, {"errors", 0}, {"tracked_count", 0}}));
  // Entry 1 is "Second", in the order of creation. A deleted event stays in the fake calendar with
  // the status "cancelled" instead of vanishing.
  EXPECT_EQ(service.google().admin("GET", "/_sim/calendars/a-cal/events").at(1).at("status"),
            "cancelled");

  const Answer missing = service.post("/sync-pairs/nothing/reset");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(detail_of(missing), "Sync pair not found");
}

// --- the calendar view ------------------------------------------------------------------------

std::vector<std::string> subjects_of(const json& payload) {
  // The order of the payload is kept, so the callers can check the sorting as well as the
  // filtering.
  std::vector<std::string> subjects;
  for (const json& event : payload.at("events")) subjects.push_back(event.at("subject"));
  return subjects;
}

// The job list keeps what it shows of the database between asks: a write of another connection
// to the service's database must be in the very next answer.
TEST_F(BackendApiProcess, JobListShowsEachStoredChangeInTheNextAnswer) {
  service.save_job("p1", "a@example.com", "a-cal", kEmptyCalendar);
  SyncDB db(service.data_dir() / "sync_state.db");
  // The entry is built once outside the table, and the lambda that journals it refers to it.
  const JournalEntry insert{JournalKind::inserted, "o1", "g1", "One", "\"1\"", {}, {}};
  struct Case {
    const char* write;
    std::function<void()> make;
    const char* member;
    json value;
  };
  // The cases share one database and build on each other: the last one clears the finding that the
  // fourth recorded, so their order matters. Each pointer names the place in the job's listing
  // where the write must show.
  const std::vector<Case> cases = {
      {"mapping", [&] { db.upsert_mapping("o1", "g1", "m", "One", "p1"); }, "/tracked_count", 1},
      {"held deletion", [&] { db.record_held_deletions("p1", {{"o1", "One"}}, {}); },
       "/held_deletions", 1},
      {"journaled write", [&] { db.journal_write("p1", insert); }, "/undo_available", true},
      {"check of Google", [&] { db.record_drift("p1", {{"o1", DriftKind::deleted}}); },
       "/google_drift/deleted", 1},
      {"findings cleared", [&] { db.clear_drift("p1"); }, "/google_drift/checked_at", nullptr},
  };
  for (const Case& c : cases) {
    // This answer is thrown away on purpose. It makes the service keep the state before the write,
    // so that the next request would show an outdated value if the change went unnoticed.
    service.get("/sync-pairs");
    c.make();
    // The json_pointer is what reaches nested members such as the deleted count inside
    // google_drift.
    EXPECT_EQ(service.get("/sync-pairs").body.at(0).at(json::json_pointer(c.member)), c.value)
        << c.write;
  }
}

TEST_F(BackendApiProcess, CalendarPayloadFiltersAHalfOpenRangeAndSorts) {
  service.save_job("p1", "a@example.com", "a-cal", kEmptyCalendar);
  service.save_job("p2", "a@example.com", "a-cal", kEmptyCalendar);
  SyncDB db(service.data_dir() / "sync_state.db");
  // The rows go in out of order, so a listing that merely follows the cache would fail the sorting
  // check.
  db.replace_event_cache(
      "p1", {cached_row("p1", "1", "Late", "2026-03-03T15:00:00", "2026-03-03T16:00:00"),
             cached_row("p1", "2", "Ends at start", "2026-03-03T08:00:00", "2026-03-03T09:00:00"),
             cached_row("p1", "3", "Beta", "2026-03-03T10:00:00", "2026-03-03T11:00:00")});
  db.replace_event_cache(
      "p2", {cached_row("p2", "4", "Alpha", "2026-03-03T10:00:00", "2026-03-03T10:30:00"),
             cached_row("p2", "5", "Starts at end", "2026-03-03T12:00:00", "2026-03-03T13:00:00")});

  const Answer answer = service.get("/calendar/events");
  // Put together from ready-made text, yet exactly what the whole document dumps to.
  EXPECT_EQ(answer.text, nlohmann::ordered_json::parse(answer.text).dump());
  const json& all = answer.body;
  // Events of both jobs are merged by start time. Alpha and Beta both start at 10:00, and Alpha
  // comes first although its job was cached second.
  EXPECT_THAT(subjects_of(all),
              ElementsAre("Ends at start", "Alpha", "Beta", "Starts at end", "Late"));
  ASSERT_EQ(all.at("pairs").size(), 2u);
  // ElementsAre wants exactly these members in this order, so something like tracked_count
  // slipping into the view's jobs fails here.
  EXPECT_THAT(member_order(nlohmann::ordered_json::parse(answer.text).at("pairs").at(0).dump()),
              ElementsAre("id", "name", "enabled", "outlook_calendar_id", "google_calendar_id",
                          "google_account_id", "last_sync", "days_back", "days_ahead"));
  EXPECT_EQ(all.at("events").at(0).at("all_day"), false);

  // The window runs from 09:00 to 12:00. The event from 08:00 to 09:00 ends as it opens and the
  // one from 12:00 to 13:00 starts as it closes, so neither counts as inside it.
  const json window =
      service.get("/calendar/events?start=2026-03-03T09:00:00&end=2026-03-03T12:00:00").body;
  EXPECT_THAT(subjects_of(window), ElementsAre("Alpha", "Beta"));
  const json one_job = service.get("/calendar/events?pair_id=p2").body;
  EXPECT_THAT(subjects_of(one_job), ElementsAre("Alpha", "Starts at end"));
  // An unknown job id is a filter that matches nothing, not an error, so both lists are simply
  // empty.
  EXPECT_EQ(service.get("/calendar/events?pair_id=nobody").body,
            json({{"events", json::array()}, {"pairs", json::array()}}));
}

TEST_F(BackendApiProcess, HidingTakesTheWholeRestOfThePathAsTheOutlookId) {
  service.save_job("p1", "a@example.com", "a-cal", kEmptyCalendar);
  SyncDB db(service.data_dir() / "sync_state.db");
  // The id contains slashes and even ends in "/hide". Only the last "/hide" of the URL may be
  // taken as the action.
  db.replace_event_cache("p1", {cached_row("p1", "AAMk/abc=/hide", "Slashed", "2026-03-03T10:00:00",
                                       "2026-03-03T11:00:00")});

  // The same id is sent once with plain slashes and once percent-encoded, where %2F is a slash and
  // %3D an equals sign. Both must reach the same cached event.
  for (const char* path : {"/calendar/events/p1/AAMk/abc=/hide/hide",
                           "/calendar/events/p1/AAMk%2Fabc%3D%2Fhide/hide"}) {
    const Answer hidden = service.post(path);
    ASSERT_EQ(hidden.status, 200) << path << " " << hidden.body;
    EXPECT_EQ(hidden.body.at("event").at("status"), "hidden") << path;
    EXPECT_EQ(db.get_hidden_ids("p1"), std::set<std::string>{"AAMk/abc=/hide"});

    // DELETE on the same path shows the event again. That also puts things back for the second
    // form of the path, which starts from an unhidden event.
    const Answer shown = service.del(path);
    ASSERT_EQ(shown.status, 200) << path;
    EXPECT_EQ(shown.body.at("event").at("status"), "pending");
    EXPECT_TRUE(db.get_hidden_ids("p1").empty());
  }

  // The job exists but the event does not. An unknown job, tried next, also answers 404 but with
  // another sentence, so the interface can tell them apart.
  const Answer not_cached = service.post("/calendar/events/p1/other/hide");
  EXPECT_EQ(not_cached.status, 404);
  EXPECT_EQ(detail_of(not_cached), "Event is not in the calendar cache. Refresh and try again.");
  const Answer no_job = service.del("/calendar/events/nobody/AAMk/abc=/hide/hide");
  EXPECT_EQ(no_job.status, 404);
  EXPECT_EQ(detail_of(no_job), "Sync pair not found");
}

// --- state, accounts and Outlook ---------------------------------------------------------------

TEST_F(BackendApiProcess, StateSnapshotGathersEverythingInOrder) {
  service.connect("a@example.com");
  service.save_job("p1", "a@example.com", "a-cal", kEmptyCalendar);

  const Answer answer = service.get("/state");
  const json& state = answer.body;
  EXPECT_THAT(member_order(answer.text),
              ElementsAre("google", "google_accounts", "pairs", "outlook", "logs"));
  EXPECT_EQ(state.at("google"), json({{"connected", true}, {"account_count", 1}}));
  // The whole list is compared, so an extra or missing member fails as well as a wrong value.
  EXPECT_EQ(state.at("google_accounts"),
            json::parse(R"([{"id": "a@example.com", "email": "a@example.com", "connected": true,
                             "needs_reconnect": false, "calendar_count": 1, "job_count": 1}])"));
  EXPECT_EQ(state.at("pairs").at(0).at("id"), "p1");
  EXPECT_EQ(state.at("outlook").at("mode"), "legacy");
  EXPECT_THAT(state.at("logs").get<std::vector<std::string>>(),
              Contains(HasSubstr("Backend initialized. Log file: ")));

  const json calendars = service.get("/google/calendars").body;
  ASSERT_EQ(calendars.size(), 1u);
  EXPECT_EQ(calendars[0].at("account_id"), "a@example.com");
  const json outlook_calendars = service.get("/outlook/calendars").body;
  EXPECT_EQ(outlook_calendars.at(0).at("id"), 1);

  // Disconnecting without naming an account leaves none connected. The job still carries its
  // account id afterwards.
  EXPECT_EQ(service.post("/google/disconnect").body, json({{"connected", false}}));
  EXPECT_EQ(service.get("/google/status").body, json({{"connected", false}, {"account_count", 0}}));
  EXPECT_EQ(service.get("/sync-pairs").body.at(0).at("google_account_id"), "a@example.com");
}

// The interface polls these endpoints every few seconds from every window: answered from Google
// each time, they would spend the request quota that syncs need.
TEST_F(BackendApiProcess, AccountStateIsKeptForPollsAndChangesShowAtOnce) {
  service.connect("a@example.com");
  // Account b has not signed in yet, so this job has no effect on the counts for a. Its calendar
  // has events, which gives the later run a reason to go to Google.
  service.save_job("jb", "b@example.com", "b-cal", kBusyCalendar);
  service.start();  // a new process has kept nothing yet
  // This empties the fake service's record of requests, so the counts below leave out the sign-in.
  service.google().admin("DELETE", "/_sim/requests");

  // Six clients ask three paths three times each, 54 requests in all, and partly at the same
  // moment. That also covers callers that arrive while the first answer is still being fetched.
  std::vector<std::future<void>> pollers;
  for (int client = 0; client < 6; ++client) {
    pollers.push_back(std::async(std::launch::async, [this] {
      for (int round = 0; round < 3; ++round) {
        for (const char* path : {"/state", "/google/status", "/google/accounts"}) {
          EXPECT_EQ(service.get(path).status, 200) << path;
        }
      }
    }));
  }
  // get() waits for each poller and passes on an exception thrown in its thread, which would
  // otherwise be lost.
  for (auto& poller : pollers) poller.get();
  // All 54 polls together cost a single calendar listing at Google.
  EXPECT_EQ(service.google_requests("GET", "/calendarList"), 1);
  const json a_connected = {{"id", "a@example.com"}, {"email", "a@example.com"},
                            {"connected", true},      {"needs_reconnect", false},
                            {"calendar_count", 1},    {"job_count", 0}};
  EXPECT_EQ(service.get("/google/accounts").body, json::array({a_connected}));

  service.connect("b@example.com");  // lists b's calendars once, to check them
  json b_connected = a_connected;
  b_connected.update({{"id", "b@example.com"}, {"email", "b@example.com"}, {"job_count", 1}});
  EXPECT_EQ(service.get("/google/accounts").body, json::array({a_connected, b_connected}));
  // The total is the first listing plus the one made while connecting b. The listing of accounts
  // just above added none.
  EXPECT_EQ(service.google_requests("GET", "/calendarList"), 2);

  // Removing an account must show in the very next status, not after the kept state has aged.
  EXPECT_EQ(service.del("/google/accounts/a@example.com").status, 200);
  EXPECT_EQ(service.get("/google/status").body, json({{"connected", true}, {"account_count", 1}}));

  // A run that fails for b's revoked token makes the next listing ask Google again.
  service.google().admin("POST", "/_sim/revoke", {{"email", "b@example.com"}});
  // The answer is not looked at. What counts is that the failed run changes the next account
  // listing.
  service.post("/sync-pairs/jb/sync");
  b_connected.update({{"connected", false}, {"needs_reconnect", true}, {"calendar_count", 0}});
  EXPECT_EQ(service.get("/google/accounts").body, json::array({b_connected}));
}

// --- the connect job ---------------------------------------------------------------------------

TEST_F(BackendApiProcess, AReconnectRunsOnceAndHoldsBackOnlyItsAccountsJobs) {
  service.connect("a@example.com");
  service.connect("b@example.com");
  service.save_job("ja", "a@example.com", "a-cal", kEmptyCalendar);
  service.save_job("jb", "b@example.com", "b-cal", kEmptyCalendar);

  // The capital A checks that the account id is matched without regard to case: target_account_id
  // comes back in lower case.
  const Answer started = service.post("/google/accounts/A@example.com/reconnect");
  ASSERT_EQ(started.status, 200);
  EXPECT_EQ(started.body, json::parse(R"({"status": "running", "account": null, "error": null,
                                          "target_account_id": "a@example.com"})"));
  // The job is marked before the sign-in has even finished, so no run can slip in between without
  // the protection.
  EXPECT_EQ(service.stored_job("ja").value("preserve_next_sync", false), true);
  // This sign-in is driven by hand and not through connect(), so the test itself moves the
  // expected browser opening on by one.
  const std::string url = service.browser().wait_for_opened(++service.browser_opened());
  // Asking again for the same account joins the sign-in under way. Another account, or a plain
  // connect, is refused because only one sign-in can run at a time.
  EXPECT_EQ(service.post("/google/accounts/a@example.com/reconnect").body.at("status"), "running");

  const Answer other = service.post("/google/accounts/b@example.com/reconnect");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(detail_of(other), "Another Google sign-in is already in progress.");
  EXPECT_EQ(service.post("/google/connect").status, 409);
  const Answer held_back = service.post("/sync-pairs/ja/sync");
  EXPECT_EQ(held_back.status, 409);
  EXPECT_EQ(detail_of(held_back), "This account is reconnecting. Sync will resume after sign-in.");
  // Only the reconnecting account's jobs are held back. The other account's job runs while the
  // browser is still waiting.
  const Answer other_account = service.post("/sync-pairs/jb/sync");
  EXPECT_EQ(other_account.status, 200) << other_account.body;

  // The sign-in was left open until now on purpose, since all the refusals above depend on it
  // still running.
  test::RecordingBrowser::approve(url);
  const json finished = service.finished_sign_in();
  EXPECT_EQ(finished.at("status"), "complete");
  EXPECT_EQ(finished.at("account").at("id"), "a@example.com");
  EXPECT_EQ(finished.at("account").at("job_count"), 1);
  EXPECT_EQ(service.browser().opened().size(), 3u);  // two sign-ins, and the reconnect once
  EXPECT_TRUE(service.logged("] Google OAuth completed for a@example.com"));
}

TEST_F(BackendApiProcess, RunsAfterAReconnectDeleteNothingUntilOneHasNoErrors) {
  service.connect("a@example.com");
  service.save_job("ja", "a@example.com", "a-cal", kBusyCalendar);
  // A copy whose Outlook event is gone: an unprotected run deletes it.
  const json gone = service.google().admin("POST", "/_sim/calendars/a-cal/events",
                                           {{"summary", "Gone from Outlook"},
                                            {"start", {{"dateTime", "2026-03-03T09:00:00Z"}}},
                                            {"end", {{"dateTime", "2026-03-03T10:00:00Z"}}}});
  // No Outlook event has the id "gone-1", so to a sync this copy looks like one whose source was
  // removed. The connection is a temporary and is closed again before the service runs the job.
  SyncDB(service.data_dir() / "sync_state.db")
      .upsert_mapping("gone-1", gone.at("id").get<std::string>(), "m", "Gone from Outlook", "ja");

  ASSERT_EQ(service.post("/google/accounts/a@example.com/reconnect").status, 200);
  test::RecordingBrowser::approve(service.browser().wait_for_opened(++service.browser_opened()));
  ASSERT_EQ(service.finished_sign_in().at("status"), "complete");

  // One event creation fails once. The first run therefore ends with exactly one error and the
  // second can be clean.
  service.google().admin(
      "POST", "/_sim/faults",
      {{"method", "POST"}, {"path_contains", "/events"}, {"status", 500}, {"count", 1}});
  // A run with failed events still answers 200, and the failures are listed in its body.
  const Answer with_errors = service.post("/sync-pairs/ja/sync");
  ASSERT_EQ(with_errors.status, 200) << with_errors.body;
  EXPECT_EQ(with_errors.body.at("errors").size(), 1u);
  EXPECT_TRUE(
      service.logged("] First sync after reconnecting: preserving all existing Google events."));
  // The error keeps the protection on for another run, as an incomplete run is no proof that all
  // is well.
  EXPECT_EQ(with_errors.body.at("pair").at("preserve_next_sync"), true);

  const Answer clean = service.post("/sync-pairs/ja/sync");
  ASSERT_EQ(clean.status, 200) << clean.body;
  EXPECT_TRUE(clean.body.at("errors").empty());
  // The clean run switches the protection off but was still protected itself: the count below
  // shows that neither run sent a DELETE for the copy.
  EXPECT_EQ(clean.body.at("pair").at("preserve_next_sync"), false);
  EXPECT_EQ(service.google_requests("DELETE", gone.at("id")), 0);

  // This third run is the first without protection, and it removes the copy with a single request.
  const Answer unprotected = service.post("/sync-pairs/ja/sync");
  ASSERT_EQ(unprotected.status, 200) << unprotected.body;
  EXPECT_THAT(unprotected.body.at("deleted_titles").get<std::vector<std::string>>(),
              Contains("Gone from Outlook"));
  EXPECT_EQ(service.google_requests("DELETE", gone.at("id")), 1);
}

// --- runs and Google's tokens ------------------------------------------------------------------

std::filesystem::path token_file(const ServiceUnderTest& service, const std::string& account) {
  // The file is named after the first 20 hex digits of the account id's SHA-256. The id must
  // therefore be in the form the service stores, in lower case, or the name will not match.
  return service.data_dir() / "google_accounts" / (sha256_hex(account).substr(0, 20) + ".json");
}

// The stored access token runs out now: the next client renews it at Google's token endpoint.
void expire_stored_token(const ServiceUnderTest& service, const std::string& account) {
  // The stored credentials are read and written back with only the expiry changed, so the refresh
  // token stays usable for the renewal.
  GoogleCredentials credentials = read_token_file(token_file(service, account));
  credentials.expiry = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  write_token_file(token_file(service, account), credentials);
}

TEST_F(BackendApiProcess, RunsThatFailForAKnownCauseSayWhy) {
  service.connect("a@example.com");
  service.save_job("p1", "a@example.com", "a-cal", kEmptyCalendar);
  // The file is changed before the restart below, so the new process starts out with the expired
  // token and has to renew it.
  expire_stored_token(service, "a@example.com");
  service.start();  // no client of the old process is kept
  // The token endpoint fails once with 503, which is a passing trouble at Google and not a refusal
  // of the account.
  service.google().admin("POST", "/_sim/faults",
                         {{"method", "POST"}, {"path_contains", "/token"}, {"status", 503},
                          {"count", 1}});

  const Answer refused = service.post("/sync-pairs/p1/sync");
  // 502 says that the trouble lies at Google. The unreadable local file further down answers 500
  // instead.
  EXPECT_EQ(refused.status, 502);
  EXPECT_THAT(detail_of(refused), ::testing::StartsWith("Google token refresh failed: "));
  EXPECT_TRUE(service.logged("] ERROR: Request failed for POST /sync-pairs/p1/sync: Google token "
                             "refresh failed: "));

  // The stored credentials are cut off in the middle of the JSON. The restart makes the service
  // read the file again instead of going on with a client it already has.
  std::ofstream(token_file(service, "a@example.com"), std::ios::trunc) << "{\"token\": ";
  service.start();
  const Answer unreadable = service.post("/sync-pairs/p1/sync");
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_EQ(detail_of(unreadable), "Google token file " +
                                       token_file(service, "a@example.com").string() +
                                       " is not valid JSON.");
}

// Google refuses a revoked account's refresh token: the first request that meets it marks the
// account, the run ends with one error instead of one per event, and the account's jobs wait for
// a reconnect without asking Google again.
TEST_F(BackendApiProcess, ARevokedAccountIsMarkedAtOnceAndItsJobsWaitForAReconnect) {
  // This is the error of the run that runs into the refusal. The next text is the answer to later
  // runs, which are turned away before they begin.
  const std::string revoked_text =
      "Google no longer accepts this account's sign-in (access was revoked or expired). "
      "Reconnect the Google account to resume syncing.";
  const std::string waiting_text =
      "Google account a@example.com needs to be reconnected: Google no longer accepts its "
      "sign-in. Its jobs sync again once you reconnect it.";
  service.connect("a@example.com");
  // The job has many events to create, so an error or request per event would be plain to see in
  // the counts below.
  service.save_job("busy", "a@example.com", "a-cal", kBusyCalendar);
  service.google().admin("POST", "/_sim/revoke", {{"email", "a@example.com"}});
  service.google().admin("DELETE", "/_sim/requests");

  const Answer first = service.post("/sync-pairs/busy/sync");
  // The run itself still answers 200, with the refusal as its one error in the body.
  ASSERT_EQ(first.status, 200) << first.text;
  EXPECT_EQ(first.body.at("errors"), json::array({revoked_text}));
  EXPECT_EQ(first.body.at("created"), 0);
  EXPECT_EQ(service.google_requests("POST", "/token"), 1);
  EXPECT_EQ(service.google_requests("POST", "/events"), 1);  // refused once, not sent again

  // The record is emptied again so that the listing and the skipped run can be shown to send
  // Google nothing at all.
  service.google().admin("DELETE", "/_sim/requests");
  const json a_waiting = {{"id", "a@example.com"}, {"email", "a@example.com"},
                          {"connected", false},    {"needs_reconnect", true},
                          {"calendar_count", 0},   {"job_count", 1}};
  EXPECT_EQ(service.get("/google/accounts").body, json::array({a_waiting}));
  const Answer skipped = service.post("/sync-pairs/busy/sync");
  EXPECT_EQ(skipped.status, 409);
  EXPECT_EQ(detail_of(skipped), waiting_text);
  EXPECT_TRUE(service.google().requests().empty()) << service.google().requests();
  const std::vector<std::string> lines = service.logs();
  // Two runs were asked for, yet the account is reported as needing a reconnect once only: the
  // second run never reached the place that marks it.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("a@example.com needs reconnect") != std::string::npos;
                          }),
            1);

  // Signing in again lifts the mark, and the next run creates the events that the first could not.
  service.connect("a@example.com");
  const Answer resumed = service.post("/sync-pairs/busy/sync");
  ASSERT_EQ(resumed.status, 200) << resumed.text;
  EXPECT_TRUE(resumed.body.at("errors").empty()) << resumed.body;
  EXPECT_GE(resumed.body.at("created").get<int>(), 10);
}

// Google may grant tokens that live shorter than the margin kept before expiry.
TEST_F(BackendApiProcess, AShortLivedTokenIsRenewedOncePerLifetime) {
  // The lifetime has to be set before the sign-in, so that the very first token already lives only
  // 120 seconds.
  service.google().admin("POST", "/_sim/token-lifetime", {{"seconds", 120}});
  service.connect("a@example.com");
  service.save_job("busy", "a@example.com", "a-cal", kBusyCalendar);
  // The sign-in makes its own request to the token endpoint. Emptying the record here keeps it out
  // of the count of renewals.
  service.google().admin("DELETE", "/_sim/requests");

  const Answer run = service.post("/sync-pairs/busy/sync");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_GE(run.body.at("created").get<int>(), 10);
  EXPECT_TRUE(run.body.at("errors").empty()) << run.body;
  // The stored token has less than the usual margin left: renewed once, then used to the end.
  EXPECT_EQ(service.google_requests("POST", "/token"), 1);
}

// --- runs beside each other ---------------------------------------------------------------------

TEST_F(BackendApiProcess, WhileASyncRunsOtherSyncsAndRacingChangesAreRefusedAtOnce) {
  service.connect("a@example.com");
  service.save_job("slow", "a@example.com", "a-cal", kBusyCalendar);
  service.save_job("other", "a@example.com", "a-cal", kEmptyCalendar);
  SyncDB db(service.data_dir() / "sync_state.db");
  // The second job gets a cached event and a mapping, so that a refused hide, reset or refresh
  // which acted anyway would leave a visible trace.
  db.replace_event_cache(
      "other", {cached_row("other", "o1", "Kept", "2026-03-03T10:00:00", "2026-03-03T11:00:00")});
  db.upsert_mapping("o1", "g1", "m", "Kept", "other");
  // The first event creation is held for five seconds, which keeps the slow run going while the
  // other requests are tried.
  service.google().admin(
      "POST", "/_sim/faults",
      {{"method", "POST"}, {"path_contains", "/events"}, {"delay_ms", 5000}, {"count", 1}});

  // The future of std::async waits for its task when destroyed, so the references in the lambda
  // stay valid even if an ASSERT leaves the test early.
  auto slow = std::async(std::launch::async, [&] { return service.post("/sync-pairs/slow/sync"); });
  // This log line shows that the run has started and holds the sync lock. Without the wait, the
  // requests below could arrive first and be let through.
  ASSERT_TRUE(service.wait_for_log("Creating: "));

  const auto before = std::chrono::steady_clock::now();
  const Answer second = service.post("/sync-pairs/other/sync");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(detail_of(second), "Another sync is already running");
  for (const char* action : {"preview", "verify", "repair"}) {
    const Answer refused = service.post(std::string("/sync-pairs/other/") + action);
    EXPECT_EQ(refused.status, 409) << action;
    EXPECT_EQ(detail_of(refused), "Another sync is already running") << action;
  }
  const Answer refresh = service.post("/calendar/refresh");
  EXPECT_EQ(refresh.status, 409);
  EXPECT_EQ(detail_of(refresh), kSyncRunning);
  EXPECT_EQ(detail_of(service.post("/sync-pairs/other/reset")), kSyncRunning);
  EXPECT_EQ(detail_of(service.post("/sync-pairs/other/undo")), kSyncRunning);
  EXPECT_EQ(detail_of(service.del("/sync-pairs/other")), kSyncRunning);
  EXPECT_EQ(detail_of(service.post("/calendar/events/other/o1/hide")), kSyncRunning);
  // All the refusals together take less than two seconds, well under the five of the delay, so
  // none of them waited for the run to end.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  // A future that is not ready yet proves that the slow run was still going through all the
  // requests above.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the slow run ended too early";

  EXPECT_EQ(slow.get().status, 200);
  // Once the slow run is over, the cached event, the mapping, the visibility and the job are all
  // as they were: a refused change was not carried out later either.
  EXPECT_THAT(subjects_of(service.get("/calendar/events?pair_id=other").body), ElementsAre("Kept"));
  EXPECT_EQ(db.get_synced_count("other"), 1);
  EXPECT_TRUE(db.get_hidden_ids("other").empty());
  EXPECT_EQ(service.get("/sync-pairs").body.size(), 2u);
}

TEST_F(BackendApiProcess, RefreshRebuildsTheViewFromOutlookAndReportsEachJob) {
  service.save_job("busy", "a@example.com", "a-cal", kBusyCalendar);
  // No Outlook calendar has the id 99, so this job must fail by itself without stopping the
  // refresh of the others.
  service.save_job("missing", "a@example.com", "a-cal", 99);
  // A job without an Outlook calendar is passed over. It appears neither among the refreshed jobs
  // nor among the errors.
  service.save_job("none", "a@example.com", "a-cal", kEmptyCalendar,
                   {{"outlook_calendar_id", nullptr}});

  const Answer refreshed = service.post("/calendar/refresh");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_EQ(refreshed.body.at("refreshed"), json({"busy"}));
  EXPECT_THAT(refreshed.body.at("errors").at("missing").get<std::string>(), HasSubstr("Outlook"));
  EXPECT_FALSE(refreshed.body.at("errors").contains("none"));
  EXPECT_FALSE(refreshed.body.at("events").empty());
  EXPECT_TRUE(service.logged("] Calendar view refreshed for pair busy: "));
  EXPECT_TRUE(service.logged("] Calendar view refresh failed for pair missing: "));
  EXPECT_EQ(service.google().requests().size(), 0u);  // Google is never asked
}

// --- the scheduler ------------------------------------------------------------------------------

std::vector<std::string> thread_names(pid_t pid) {
  // Linux lists each thread of a process as a directory under /proc/<pid>/task, whose comm file
  // holds the thread's name.
  std::vector<std::string> names;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// The jobs are written straight to the file, past the API, so that they can carry any last_sync.
// Callers do this while the service is stopped.
void write_jobs(const std::filesystem::path& data_dir, const std::vector<SyncPair>& pairs) {
  ConfigStore store(data_dir / "sync_config.json");
  for (const SyncPair& pair : pairs) store.upsert_pair(pair);
}

// Builds a job that was last run the given time ago. An interval of 15 with two hours makes it
// overdue, with one minute not yet due, and an interval of 0 leaves it to manual runs.
SyncPair scheduled_job(const std::string& id, std::int64_t interval, std::chrono::minutes ago) {
  SyncPair pair;
  pair.id = id;
  pair.outlook_calendar_id = kEmptyCalendar;
  pair.google_calendar_id = "a-cal";
  pair.google_account_id = "a@example.com";
  pair.sync_interval = interval;
  // The stamp is local time as text, so this process and the service must share a time zone for
  // the age to come out right.
  pair.last_sync = format_local_time(std::chrono::system_clock::now() - ago, LAST_SYNC_FORMAT);
  return pair;
}

TEST(BackendApiScheduler, OverdueJobsRunInTheFirstPassAndManualOnesNever) {
  ServiceUnderTest service;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_stop(service));

  const SyncPair overdue = scheduled_job("overdue", 15, 2h);
  // The interval of 200000000 minutes is about 380 years, so two hours after its last run that job
  // is far from due. The manual job was last run a day ago and still must not start.
  write_jobs(service.data_dir(),
             {scheduled_job("manual", 0, 24h), scheduled_job("huge", 200000000, 2h), overdue,
              scheduled_job("recent", 15, 1min)});
  service.start();
  ASSERT_TRUE(service.wait_for_log("Completed sync for pair overdue"));
  EXPECT_TRUE(service.logged("] Scheduled sync due for pair overdue"));
  EXPECT_FALSE(service.logged("pair manual"));
  EXPECT_FALSE(service.logged("pair huge"));  // an interval of centuries is not due
  EXPECT_FALSE(service.logged("pair recent"));
  // The new stamp differs from the old one, which lay two hours back, so the run was recorded in
  // the file.
  EXPECT_NE(service.stored_job("overdue").at("last_sync"), *overdue.last_sync);
  EXPECT_THAT(thread_names(service.process().pid()), Contains("tavrin-sync-sch"));  // 15 at most

  // Manual runs of a manual job work.
  EXPECT_EQ(service.post("/sync-pairs/manual/sync").status, 200);

  // The scheduler is idle between passes here, and the stop must wake it instead of letting it
  // sleep out its wait.
  const auto before = std::chrono::steady_clock::now();
  service.process().send_signal(SIGTERM);
  EXPECT_EQ(service.process().wait_for_exit(6s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

// A TZ that holds a POSIX rule instead of a zone name: the C library follows it, the zone
// database cannot, and a stamp must read back in the zone it was written in.
TEST(BackendApiScheduler, AStampedJobWaitsItsIntervalWhateverTzHolds) {
  // The variable is set before the service starts, so that the service inherits it. Declared
  // first, it is also restored last, after the service has gone.
  test::ScopedEnvironmentVariable tz("TZ", "XYZ+12");  // twelve hours behind UTC
  ServiceUnderTest service;
  service.start();
  service.connect("a@example.com");
  // In this zone a fresh stamp lies twelve hours behind UTC. Read back as UTC, the job would look
  // twelve hours old, far past its 15 minutes, and would run again at once.
  service.save_job("stamped", "a@example.com", "a-cal", kEmptyCalendar, {{"sync_interval", 15}});
  ASSERT_EQ(service.post("/sync-pairs/stamped/sync").status, 200);

  // Saved after the stamp, so the pass that runs it sees the stamp too.
  service.save_job("overdue", "a@example.com", "a-cal", kEmptyCalendar,
                   {{"sync_interval", 15}, {"last_sync", "2020-01-01 09:00 AM"}});
  // The overdue job marks that a scheduler pass has taken place. Without that proof, the missing
  // line for "stamped" would mean nothing.
  ASSERT_TRUE(service.wait_for_log("Completed sync for pair overdue"));
  EXPECT_FALSE(service.logged("Scheduled sync due for pair stamped"));
}

// The scheduled run's Google request in flight is cut short: the service ends within its bound,
// not after the scheduler's wait, and the run ends in order, so the job is stamped.
TEST(BackendApiScheduler, AStopCutsShortAScheduledSyncWaitingOnGoogle) {
  ServiceUnderTest service;
  ASSERT_NO_FATAL_FAILURE(sign_in_and_stop(service));

  SyncPair stuck = scheduled_job("stuck", 15, 2h);
  // The empty calendar of scheduled_job() is swapped for the busy one, as the run needs an event
  // to create in order to get stuck on it.
  stuck.outlook_calendar_id = kBusyCalendar;
  write_jobs(service.data_dir(), {stuck});
  // The delay of 30 seconds is longer than the 15 that the test waits, so the process can only end
  // in time by giving up the request.
  service.google().admin(
      "POST", "/_sim/faults",
      {{"method", "POST"}, {"path_contains", "/events"}, {"delay_ms", 30000}, {"count", 1}});
  service.start();
  // The signal may only be sent once the run is creating an event. Sent earlier, it would test the
  // stop of an idle service.
  ASSERT_TRUE(service.wait_for_log("Creating: "));

  const auto before = std::chrono::steady_clock::now();
  service.process().send_signal(SIGTERM);
  // The wait is bounded, and an empty result means that the process was still running. It is
  // checked with ASSERT before the status is read.
  const std::optional<int> status = service.process().wait_for_exit(15s);
  const auto waited = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(status) << "the service did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(waited, SERVICE_STOP_BOUND);

  // The stamp moved on, so the run got as far as its orderly end and was not simply killed.
  EXPECT_NE(service.stored_job("stuck").at("last_sync"), *stuck.last_sync);
  // Opening the database and reading the job's mappings shows that the early end left it readable.
  EXPECT_NO_THROW(SyncDB(service.data_dir() / "sync_state.db").get_all_mappings("stuck"));
}

}  // namespace
}  // namespace tavrin
