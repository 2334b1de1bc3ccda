// Recovery end to end: a real backend copies a job of five events into the fake Google service and
// is disturbed on the way (killed inside an insert, an insert's answer lost, also before the user
// hides its event, its database emptied, a reset whose deletes fail, a stop signal in a long run
// or in a slow insert, an undo killed inside its write). Once it runs again, Google must hold
// exactly one live copy of each event, with classic Outlook and with New Outlook.
#include <signal.h>

#include <date/tz.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/outlook_client.h"
#include "support/outlook_model.h"
#include "support/service_under_test.h"
#include "platform/stop_signals.h"
#include "support/wait_until.h"
#include "sync_db.h"

namespace tavrin {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
using json = nlohmann::json;

using test::Client;
using test::client_name;

constexpr const char* kJob = "job";
constexpr const char* kAccount = "a@example.com";
constexpr const char* kCalendar = "a-cal";
constexpr std::int64_t kClassicCalendar = 7;
// The event whose insert is disturbed. Events are copied in the order of their starts, so the
// connection has carried three inserts before its own.
constexpr const char* kChosen = "Planning";
const std::vector<std::string> kSubjects = {"Standup", "Review", "Lunch", kChosen, "Retro"};
constexpr const char* kStopText = "Sync stopped because the service is shutting down.";

class SyncRecovery : public ::testing::TestWithParam<Client> {
 protected:
  SyncRecovery() : service_({"--client", GetParam() == Client::classic ? "legacy" : "new"}) {}

  void SetUp() override {
    seed_outlook(kSubjects);
    service_.start();
    service_.connect(kAccount);
    service_.save_job(kJob, kAccount, kCalendar, outlook_calendar_id());
  }

  // Tomorrow, one event an hour from 9:00 in the machine's zone, in the active client's store.
  void seed_outlook(const std::vector<std::string>& subjects) const {
    const date::time_zone& zone = *date::current_zone();
    test::OutlookModel model(zone);
    const auto tomorrow =
        date::floor<date::days>(zone.to_local(std::chrono::system_clock::now())) + date::days(1);
    for (const std::string& subject : subjects) {
      test::ModelEvent event;
      event.serial = model.next_serial();
      event.subject = subject;
      event.start = tomorrow + std::chrono::hours(8 + event.serial);
      event.modified = model.next_modified();
      model.events.push_back(event);
    }
    if (GetParam() == Client::new_outlook) {
      service_.home().write_store(model.new_outlook_store());
      return;
    }
    service_.home().edit_mac_state([&](json& state) {
      state["classic_outlook"]["calendars"] = json::array({{{"id", kClassicCalendar},
                                                            {"name", "Calendar"},
                                                            {"account", kAccount},
                                                            {"events", model.classic_events()}}});
    });
  }

  std::int64_t outlook_calendar_id() const {
    return GetParam() == Client::classic ? kClassicCalendar
                                         : test::OutlookModel::new_outlook_calendar_id();
  }

  static std::string job_path(const std::string& action) {
    return std::string("/sync-pairs/") + kJob + "/" + action;
  }

  json run() {
    const test::Answer answer = service_.post(job_path("sync"));
    EXPECT_EQ(answer.status, 200) << answer.text;
    return answer.body;
  }

  json reset() {
    const test::Answer answer = service_.post(job_path("reset"));
    EXPECT_EQ(answer.status, 200) << answer.text;
    return answer.body;
  }

  void add_fault(const json& rule) { service_.google().admin("POST", "/_sim/faults", rule); }

  // The inserts the fake received, in the order they arrived; only those of `subject` if given.
  std::vector<json> inserts(const std::string& subject = "") {
    std::vector<json> found;
    for (const json& request : service_.google().requests()) {
      const bool insert = request.at("method") == "POST" &&
                          request.at("path").get<std::string>().ends_with("/events");
      if (insert && (subject.empty() || request.at("body").value("summary", "") == subject)) {
        found.push_back(request);
      }
    }
    return found;
  }

  std::vector<std::string> live_copy_subjects() {
    std::vector<std::string> subjects;
    for (const json& event :
         service_.google().admin("GET", std::string("/_sim/calendars/") + kCalendar + "/events")) {
      if (event.value("status", "") != "cancelled") subjects.push_back(event.value("summary", ""));
    }
    return subjects;
  }

  // Id → ETag of the live copies of all events but `subject`.
  std::map<std::string, std::string> live_copy_etags_but(const std::string& subject) {
    std::map<std::string, std::string> etags;
    for (const json& event :
         service_.google().admin("GET", std::string("/_sim/calendars/") + kCalendar + "/events")) {
      if (event.value("status", "") != "cancelled" && event.value("summary", "") != subject) {
        etags[event.at("id")] = event.at("etag");
      }
    }
    return etags;
  }

  // The Outlook key under which the calendar view shows `subject`.
  std::string outlook_key_of(const std::string& subject) {
    const json view = service_.get(std::string("/calendar/events?pair_id=") + kJob).body;
    for (const json& event : view.at("events")) {
      if (event.at("subject") == subject) return event.at("outlook_id");
    }
    ADD_FAILURE() << subject << " is not in the calendar view: " << view.dump(1);
    return "";
  }

  std::vector<std::string> mapped_subjects() const {
    std::vector<std::string> subjects;
    for (const Mapping& mapping :
         SyncDB(service_.data_dir() / "sync_state.db").get_all_mappings(kJob)) {
      subjects.push_back(mapping.subject.value_or(""));
    }
    return subjects;
  }

  // No duplicate, nothing missing, and every copy tracked (a reset can find each).
  void expect_one_live_copy_per_event(const std::vector<std::string>& subjects = kSubjects) {
    EXPECT_THAT(live_copy_subjects(), UnorderedElementsAreArray(subjects));
    EXPECT_THAT(mapped_subjects(), UnorderedElementsAreArray(subjects));
  }

  void stop_backend(int signal_number, int expected_status) {
    service_.process().send_signal(signal_number);
    EXPECT_EQ(service_.process().wait_for_exit(), expected_status);
  }

  test::ServiceUnderTest service_;
};

INSTANTIATE_TEST_SUITE_P(BothClients, SyncRecovery,
                         ::testing::Values(Client::classic, Client::new_outlook),
                         [](const auto& info) { return client_name(info.param); });

// Google carries out an insert while the backend dies waiting for its answer: the copy exists,
// its mapping does not.
TEST_P(SyncRecovery, AKillInsideAnInsertLeavesACopyThatTheNextRunAdopts) {
  // A delay without a status lets the insert go on after the client is gone.
  add_fault({{"method", "POST"}, {"body_contains", kChosen}, {"delay_ms", 3000}, {"count", 1}});
  auto interrupted =
      std::async(std::launch::async, [this] { return service_.post(job_path("sync")); });
  ASSERT_TRUE(test::wait_until([this] { return !inserts(kChosen).empty(); }));
  stop_backend(SIGKILL, 128 + SIGKILL);
  EXPECT_EQ(interrupted.get().status, 0);
  ASSERT_TRUE(test::wait_until([this] { return inserts(kChosen).at(0).at("status") == 200; }));
  EXPECT_THAT(live_copy_subjects(), Contains(kChosen));
  EXPECT_THAT(mapped_subjects(), Not(Contains(kChosen)));

  service_.start();
  EXPECT_EQ(run().at("errors"), json::array());
  expect_one_live_copy_per_event();
}

// The insert was carried out but its answer never arrived (the connection died every time, so
// also libcurl's attempts on fresh connections, the client's own one more, and, for an insert
// that went in a batch, its tries alone got nothing): the run reports the event failed, the next
// adopts it.
TEST_P(SyncRecovery, AnInsertWhoseAnswerWasLostIsAdoptedByTheNextRun) {
  add_fault({{"method", "POST"}, {"body_contains", kChosen}, {"drop_answer", true}, {"count", 8}});
  const json failed = run();
  ASSERT_EQ(failed.at("errors").size(), 1u) << failed;
  EXPECT_THAT(failed.at("errors").at(0).get<std::string>(), HasSubstr(kChosen));
  service_.google().admin("DELETE", "/_sim/faults");
  const std::vector<json> lost = inserts(kChosen);
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost.at(0).at("status"), 200);
  EXPECT_EQ(lost.at(0).value("answer_dropped", false), true);

  EXPECT_EQ(run().at("errors"), json::array());
  expect_one_live_copy_per_event();
}

// The same lost answer, and the user hides the event before a run adopts its copy: the hide finds
// the untracked copy by its fixed id and marker and removes it, touching no other event, and no
// later run brings it back.
TEST_P(SyncRecovery, HidingAnEventWhoseInsertAnswerWasLostRemovesItsUntrackedCopy) {
  add_fault({{"method", "POST"}, {"body_contains", kChosen}, {"drop_answer", true}, {"count", 8}});
  ASSERT_EQ(run().at("errors").size(), 1u);
  service_.google().admin("DELETE", "/_sim/faults");
  ASSERT_THAT(live_copy_subjects(), ::testing::Contains(kChosen));
  const std::map<std::string, std::string> others = live_copy_etags_but(kChosen);
  service_.google().admin("DELETE", "/_sim/requests");

  const test::Answer hidden =
      service_.post(std::string("/calendar/events/") + kJob + "/" + outlook_key_of(kChosen) + "/hide");
  ASSERT_EQ(hidden.status, 200) << hidden.text;
  EXPECT_EQ(hidden.body.at("event").at("status"), "hidden");

  std::vector<std::string> rest = kSubjects;
  std::erase(rest, kChosen);
  expect_one_live_copy_per_event(rest);
  EXPECT_EQ(live_copy_etags_but(kChosen), others);
  std::vector<std::string> writes;
  for (const json& request : service_.google().requests()) {
    if (request.at("method") != "GET") writes.push_back(request.at("method").get<std::string>());
  }
  EXPECT_THAT(writes, ::testing::ElementsAre("DELETE"));

  EXPECT_EQ(run().at("errors"), json::array());
  expect_one_live_copy_per_event(rest);
}

// The connection is cut after Google read the insert. The insert is sent once more on a fresh
// connection (by libcurl itself when the connection had carried earlier requests, else by the
// client; inserts run in parallel, so which it is varies): that one must meet the copy (409) and
// adopt it, not make a second one.
TEST_P(SyncRecovery, AnInsertSentAgainAfterACutConnectionAdoptsTheCopy) {
  add_fault({{"method", "POST"}, {"body_contains", kChosen}, {"drop_answer", true}, {"count", 1}});
  EXPECT_EQ(run().at("errors"), json::array());

  const std::vector<json> sent = inserts(kChosen);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("status"), 200);
  EXPECT_EQ(sent[0].value("answer_dropped", false), true);
  EXPECT_EQ(sent[1].at("status"), 409);
  expect_one_live_copy_per_event();

  EXPECT_EQ(run().at("created"), 0);
  expect_one_live_copy_per_event();
}

// A stop signal in the middle of a long run ends it at its next Google write, within the
// service's stop bound: what the run wrote is tracked, its answer and its log say it was stopped,
// and the next run copies the rest. The writes in flight at the stop are cut short; Google may
// still make those copies, untracked, and the next run adopts them.
TEST_P(SyncRecovery, AStopSignalEndsALongRunWithinTheStopBound) {
  std::vector<std::string> subjects;
  for (int i = 1; i <= 100; ++i) subjects.push_back("Event " + std::to_string(i));
  seed_outlook(subjects);
  // 100 inserts of 50 ms, carried out one after the other in each batch: seconds for the whole
  // run. More would keep the next run, which adopts every copy the stopped run made, over
  // Google's quota of the minute.
  add_fault({{"method", "POST"}, {"path_contains", "/events"}, {"delay_ms", 50}, {"count", 1000}});
  auto stopped = std::async(std::launch::async, [this] { return service_.post(job_path("sync")); });
  ASSERT_TRUE(test::wait_until([this] { return inserts().size() >= 10; }));
  service_.process().send_signal(SIGTERM);
  EXPECT_EQ(service_.process().wait_for_exit(SERVICE_STOP_BOUND), 0);

  const test::Answer answer = stopped.get();
  ASSERT_EQ(answer.status, 200) << answer.text;
  EXPECT_EQ(answer.body.at("errors"), json::array({kStopText}));
  EXPECT_LT(answer.body.at("created").get<std::size_t>(), subjects.size());
  const std::vector<std::string> mapped = mapped_subjects();
  EXPECT_EQ(mapped.size(), answer.body.at("created").get<std::size_t>());
  EXPECT_THAT(live_copy_subjects(), IsSupersetOf(mapped));
  const std::vector<SyncLogEntry> log =
      SyncDB(service_.data_dir() / "sync_state.db").get_recent_logs(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].action, "error");
  EXPECT_EQ(log[1].detail, kStopText);
  EXPECT_EQ(log[0].action, "sync_complete");

  service_.google().admin("DELETE", "/_sim/faults");
  service_.start();
  EXPECT_EQ(run().at("errors"), json::array());
  expect_one_live_copy_per_event(subjects);
}

// The backend dies while Google deletes the copy that an undo takes back, before the job forgets
// its mapping: the next run finds the copy gone and makes the event's copy again, instead of
// taking the mapping for a copy that is still there.
TEST_P(SyncRecovery, AKillInsideAnUndoIsSettledByTheNextRun) {
  run();
  std::vector<std::string> subjects = kSubjects;
  subjects.push_back("Offsite");
  seed_outlook(subjects);
  ASSERT_EQ(run().at("created"), 1);
  const auto undo_deletes = [this] {
    std::vector<json> found;
    for (const json& request : service_.google().requests()) {
      if (request.at("method") == "DELETE") found.push_back(request);
    }
    return found;
  };
  add_fault({{"method", "DELETE"}, {"delay_ms", 3000}, {"count", 1}});
  auto interrupted =
      std::async(std::launch::async, [this] { return service_.post(job_path("undo")); });
  ASSERT_TRUE(test::wait_until([&] { return !undo_deletes().empty(); }));
  stop_backend(SIGKILL, 128 + SIGKILL);
  EXPECT_EQ(interrupted.get().status, 0);
  ASSERT_TRUE(test::wait_until([&] { return undo_deletes().at(0).at("status") == 204; }));
  EXPECT_THAT(live_copy_subjects(), UnorderedElementsAreArray(kSubjects));

  service_.start();
  EXPECT_EQ(run().at("errors"), json::array());
  expect_one_live_copy_per_event(subjects);
}

// A stop signal while one insert waits long for Google's answer cuts that request short: the
// service stops in order within its bound, and its run reports the stop, not the copy. Google
// carries the insert out later all the same, like one whose answer was lost, and the next run
// adopts that copy instead of making another.
TEST_P(SyncRecovery, AStopSignalCutsShortASlowInsert) {
  constexpr auto kSlow = std::chrono::seconds(15);
  add_fault({{"method", "POST"},
             {"body_contains", kChosen},
             {"delay_ms", std::chrono::milliseconds(kSlow).count()},
             {"count", 1}});
  auto stopped = std::async(std::launch::async, [this] { return service_.post(job_path("sync")); });
  ASSERT_TRUE(test::wait_until([this] { return !inserts(kChosen).empty(); }));
  service_.process().send_signal(SIGTERM);
  EXPECT_EQ(service_.process().wait_for_exit(SERVICE_STOP_BOUND), 0);

  const test::Answer answer = stopped.get();
  ASSERT_EQ(answer.status, 200) << answer.text;
  EXPECT_EQ(answer.body.at("errors"), json::array({kStopText}));
  EXPECT_THAT(answer.body.at("created_titles"), Not(Contains(kChosen)));
  const std::string log = test::file_text(service_.data_dir() / "logs" / "tavrin.log");
  EXPECT_THAT(log, HasSubstr(std::string("Completed sync for pair ") + kJob + ": "));
  EXPECT_THAT(log, HasSubstr("Background sync scheduler stopped"));
  EXPECT_THAT(log, Not(HasSubstr("abandoned")));

  ASSERT_TRUE(test::wait_until([this] { return inserts(kChosen).at(0).at("status") == 200; },
                               kSlow + std::chrono::seconds(5)));
  service_.start();
  EXPECT_EQ(run().at("errors"), json::array());
  expect_one_live_copy_per_event();
}

TEST_P(SyncRecovery, AnEmptiedDatabaseAdoptsEveryCopy) {
  EXPECT_EQ(run().at("created"), kSubjects.size());
  stop_backend(SIGTERM, 0);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(service_.data_dir() / (std::string("sync_state.db") + suffix));
  }

  service_.start();
  EXPECT_EQ(run().at("errors"), json::array());
  expect_one_live_copy_per_event();
}

// A copy whose delete failed stays tracked: the next run keeps it instead of making another, and a
// later reset removes it with the rest.
TEST_P(SyncRecovery, AResetWhoseDeletesFailKeepsThoseCopiesForTheNextRunAndReset) {
  run();
  add_fault({{"method", "DELETE"}, {"path_contains", "/events/"}, {"status", 500}, {"count", 2}});
  EXPECT_EQ(reset(), json({{"deleted", 3}, {"errors", 2}, {"tracked_count", 2}}));
  EXPECT_EQ(live_copy_subjects().size(), 2u);

  EXPECT_EQ(run().at("errors"), json::array());
  expect_one_live_copy_per_event();

  EXPECT_EQ(reset(), json({{"deleted", 5}, {"errors", 0}, {"tracked_count", 0}}));
  EXPECT_THAT(live_copy_subjects(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tavrin
