// A job pointed at another Google calendar takes its copies with it, end to end: a real backend
// copies twelve events into "a-cal", the user changes the job's calendar, and the next run moves
// the copies (same account) or replaces them (another account), also after a kill in between.
#include <algorithm>
#include <csignal>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sample_job.h"
#include "support/wait_until.h"
#include "sync_db.h"

namespace tavrin {
namespace {

using json = nlohmann::json;

using test::Client;
using test::client_name;
using test::SampleJob;

// Each test starts from the state SetUp leaves: twelve events in Outlook, a tracked copy of each
// in the job's first calendar, and a second account connected. A test saves the job with another
// target through repoint(), runs it, and compares the counts the run reports, the events the fake
// Google service holds and the mappings in the database. The service's request log shows how the
// result was reached, so clear_requests() comes before the run whose writes are counted. Two tests
// slow down one Google call to act while a run is inside it.
constexpr const char* kJob = SampleJob::kJob;
constexpr const char* kAccount = SampleJob::kAccount;
constexpr const char* kCalendar = SampleJob::kCalendar;
constexpr const char* kSameAccountCalendar = "a-moved";
constexpr const char* kOtherAccount = "b@example.com";
constexpr const char* kOtherAccountCalendar = "b-cal";
constexpr int kEvents = 12;

class CopyMoverProcess : public ::testing::TestWithParam<Client> {
 protected:
  CopyMoverProcess() : job_(GetParam()) {}

  void SetUp() override {
    service_.google().add_account(
        kAccount, json::array({{{"id", kSameAccountCalendar}, {"summary", "Moved"}}}));
    job_.add_events(kEvents);
    job_.write_outlook();
    job_.start();
    service_.connect(kOtherAccount);
    // A fatal failure here keeps the test body from running, so the tests can rely on twelve
    // tracked copies.
    ASSERT_EQ(job_.run().at("created"), kEvents);
  }

  // Keeps the job's id and Outlook calendar, so saving this body changes the existing job's Google
  // target instead of adding a second job.
  json pointed_at(const std::string& account, const std::string& calendar) {
    return {{"id", kJob},
            {"name", kJob},
            {"outlook_calendar_id", job_.outlook_calendar_id()},
            {"google_calendar_id", calendar},
            {"google_account_id", account},
            {"sync_interval", 0}};
  }

  // Hands back the answer unchecked, because a save during a run is expected to get 409.
  test::Answer repoint(const std::string& account, const std::string& calendar) {
    return service_.post("/sync-pairs", pointed_at(account, calendar));
  }

  // Posts the same body a save would carry, so the counts can be asked for before the job is
  // changed.
  json preview(const std::string& account, const std::string& calendar) {
    const test::Answer answer = service_.post(std::string("/sync-pairs/") + kJob +
                                                  "/repoint-preview",
                                              pointed_at(account, calendar));
    EXPECT_EQ(answer.status, 200) << answer.text;
    return answer.body;
  }

  // The service still lists deleted events, with the status "cancelled", so they are filtered out.
  // Sorting lets the result be compared with mapped_ids() whatever order either source returns.
  std::vector<std::string> live_ids(const std::string& calendar) {
    std::vector<std::string> ids;
    for (const json& event :
         service_.google().admin("GET", "/_sim/calendars/" + calendar + "/events")) {
      if (event.value("status", "") != "cancelled") ids.push_back(event.at("id"));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Duplicates are kept: two mappings to one copy, or a copy without a mapping, make this list
  // differ from live_ids().
  std::vector<std::string> mapped_ids() const {
    std::vector<std::string> ids;
    for (const Mapping& mapping :
         SyncDB(service_.data_dir() / "sync_state.db").get_all_mappings(kJob)) {
      ids.push_back(mapping.google_event_id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // The Google writes since the last clear, each checked for sendUpdates=none.
  std::vector<json> google_writes() {
    std::vector<json> writes;
    for (const json& request : service_.google().requests()) {
      // A batch's outer request is only an envelope; counting it would spoil the exact number of
      // writes the tests expect.
      if (request.at("method") == "GET" || request.at("path") == "/batch/calendar/v3") continue;
      // A missing parameter reads as "" and fails as well, so a write cannot leave sendUpdates to
      // Google's default.
      EXPECT_EQ(request.at("query").value("sendUpdates", ""), "none") << request;
      writes.push_back(request);
    }
    return writes;
  }

  // Matches the end of the path: "/events" finds inserts but not "/events/<id>/move". Each call
  // also repeats the sendUpdates check of google_writes().
  int writes_ending(const std::string& tail) {
    int count = 0;
    for (const json& write : google_writes()) {
      if (write.at("path").get<std::string>().ends_with(tail)) ++count;
    }
    return count;
  }

  void clear_requests() { service_.google().admin("DELETE", "/_sim/requests"); }
  void add_fault(const json& rule) { service_.google().admin("POST", "/_sim/faults", rule); }

  // Every copy in `calendar` and tracked there, none left behind in the job's first calendar.
  void expect_all_copies_in(const std::string& calendar) {
    // The size is checked first because two empty lists would satisfy the comparison that follows.
    EXPECT_EQ(live_ids(calendar).size(), static_cast<std::size_t>(kEvents));
    EXPECT_EQ(mapped_ids(), live_ids(calendar));
    EXPECT_TRUE(live_ids(kCalendar).empty());
  }

  // Must stay above service_, which is bound to a part of job_ during construction; members are
  // initialized in the order they are declared.
  SampleJob job_;
  test::ServiceUnderTest& service_ = job_.service();
};

INSTANTIATE_TEST_SUITE_P(BothClients, CopyMoverProcess,
                         ::testing::Values(Client::classic, Client::new_outlook),
                         [](const auto& info) { return client_name(info.param); });

// A moved copy remains the same Google event, so the run reports nothing created or deleted. The
// second run shows that the new place was recorded: all twelve are skipped and no write is sent.
TEST_P(CopyMoverProcess, WithinOneAccountEveryCopyMovesAndNothingIsCreated) {
  const std::vector<std::string> copies = live_ids(kCalendar);
  EXPECT_EQ(preview(kAccount, kSameAccountCalendar), json({{"moved", kEvents}, {"replaced", 0}}));
  ASSERT_EQ(repoint(kAccount, kSameAccountCalendar).status, 200);
  clear_requests();

  const json moved = job_.run();
  EXPECT_EQ(moved.at("errors"), json::array()) << moved;
  EXPECT_EQ(moved.at("created"), 0);
  EXPECT_EQ(moved.at("deleted"), 0);
  expect_all_copies_in(kSameAccountCalendar);
  EXPECT_EQ(live_ids(kSameAccountCalendar), copies);  // a move keeps the copy's id
  EXPECT_EQ(writes_ending("/move"), kEvents);
  // Together with the line above, twelve moves out of twelve writes: nothing else was sent.
  EXPECT_EQ(google_writes().size(), static_cast<std::size_t>(kEvents));

  clear_requests();
  const json again = job_.run();
  EXPECT_EQ(again.at("skipped"), kEvents) << again;
  EXPECT_EQ(again.at("errors"), json::array());
  EXPECT_TRUE(google_writes().empty());
  EXPECT_EQ(preview(kAccount, kSameAccountCalendar), json({{"moved", 0}, {"replaced", 0}}));
}

// Replacing takes away twelve of twelve copies, a share the deletion guard holds when events
// vanish from Outlook. Here the job's own change is the cause, so neither the run nor the stored
// job may show held deletions.
TEST_P(CopyMoverProcess, ToAnotherAccountTheCopiesAreReplacedWithoutTheGuardHoldingThem) {
  EXPECT_EQ(preview(kOtherAccount, kOtherAccountCalendar),
            json({{"moved", 0}, {"replaced", kEvents}}));
  ASSERT_EQ(repoint(kOtherAccount, kOtherAccountCalendar).status, 200);

  const json replaced = job_.run();
  EXPECT_EQ(replaced.at("errors"), json::array()) << replaced;
  EXPECT_EQ(replaced.at("created"), kEvents);
  EXPECT_EQ(replaced.at("held_deletions"), 0);
  expect_all_copies_in(kOtherAccountCalendar);
  EXPECT_EQ(job_.job_record().at("held_deletions"), 0);
}

TEST_P(CopyMoverProcess, ACopyGoogleWillNotMoveIsDeletedAndMadeAnew) {
  // Refuses one move only. Eleven copies move and one is created, yet twelve requests end in
  // "/move", because the refused one is logged too and is not tried again.
  add_fault({{"method", "POST"}, {"path_contains", "/move"}, {"status", 400}, {"count", 1}});
  ASSERT_EQ(repoint(kAccount, kSameAccountCalendar).status, 200);
  clear_requests();

  const json result = job_.run();
  EXPECT_EQ(result.at("errors"), json::array()) << result;
  EXPECT_EQ(result.at("created"), 1);
  expect_all_copies_in(kSameAccountCalendar);
  EXPECT_EQ(writes_ending("/move"), kEvents);
}

TEST_P(CopyMoverProcess, ChangingTheCalendarWhileASyncRunsIsRefused) {
  // One lost event gives the run a DELETE to send, which is the call the fault below holds up for
  // three seconds.
  job_.lose_events(1);
  job_.write_outlook();
  // The run waits in Google while the user saves.
  add_fault({{"method", "DELETE"}, {"delay_ms", 3000}, {"count", 1}});
  auto running = std::async(std::launch::async, [this] { return job_.run(); });
  // Once the DELETE is logged the run is certainly under way; saving earlier could come before the
  // run and be accepted.
  ASSERT_TRUE(test::wait_until([this] { return service_.google_requests("DELETE", "/") > 0; }));

  const test::Answer refused = repoint(kAccount, kSameAccountCalendar);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body.value("detail", ""), "A sync is running. Try again when it finishes.");
  // Waits for the run to end, so the stored job and the calendar are read in their final state.
  EXPECT_EQ(running.get().at("deleted"), 1);
  EXPECT_EQ(service_.stored_job(kJob).at("google_calendar_id"), kCalendar);
  EXPECT_EQ(live_ids(kCalendar).size(), static_cast<std::size_t>(kEvents - 1));
}

// Google carries out a move while the backend dies waiting for its answer: the next start's run
// finds that copy in the new calendar and moves the rest.
TEST_P(CopyMoverProcess, AKillInsideAMoveIsFinishedByTheNextRunWithoutDuplicates) {
  ASSERT_EQ(repoint(kAccount, kSameAccountCalendar).status, 200);
  add_fault({{"method", "POST"}, {"path_contains", "/move"}, {"delay_ms", 3000}, {"count", 1}});
  // Posts directly to keep the raw answer: the connection breaks with the backend, which shows as
  // status 0.
  auto interrupted = std::async(std::launch::async, [this] {
    return service_.post(std::string("/sync-pairs/") + kJob + "/sync");
  });
  // The kill has to fall after the move was sent and before its delayed answer arrives.
  ASSERT_TRUE(test::wait_until([this] { return service_.google_requests("POST", "/move") > 0; }));
  service_.process().send_signal(SIGKILL);
  EXPECT_EQ(service_.process().wait_for_exit(), 128 + SIGKILL);
  EXPECT_EQ(interrupted.get().status, 0);
  // The service completes the move although its caller is gone. Waiting for it fixes the starting
  // point of the next run: one copy in the new calendar, eleven in the old.
  ASSERT_TRUE(test::wait_until([this] { return live_ids(kSameAccountCalendar).size() == 1; }));

  service_.start();
  clear_requests();
  const json finished = job_.run();
  EXPECT_EQ(finished.at("errors"), json::array()) << finished;
  EXPECT_EQ(finished.at("created"), 0);
  expect_all_copies_in(kSameAccountCalendar);
  EXPECT_EQ(writes_ending("/events"), 0);  // no insert
}

}  // namespace
}  // namespace tavrin
