// The deletion guard end to end: a real backend copies a job of fifty events into the fake Google
// service; then Outlook loses them (emptied, the job pointed at an empty calendar, New Outlook's
// cancellations) and the run must hold the deletions until the user answers.
#include <signal.h>

#include <algorithm>
#include <chrono>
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

constexpr const char* kJob = SampleJob::kJob;
constexpr const char* kAccount = SampleJob::kAccount;
constexpr const char* kCalendar = SampleJob::kCalendar;
constexpr int kEvents = 50;
const std::string kHeldFifty =
    "Held 50 deletions: the Outlook calendar looks emptied. Review them in Sennaro.";

class DeletionGuardProcess : public ::testing::TestWithParam<Client> {
 protected:
  DeletionGuardProcess() : job_(GetParam()) {}

  void SetUp() override {
    job_.add_events(kEvents);
    job_.write_outlook();
    job_.start();
    const json first = run();
    ASSERT_EQ(first.at("created"), kEvents) << first;
  }

  void lose_events(int count) { job_.lose_events(count); }
  void write_outlook() { job_.write_outlook(); }
  std::int64_t outlook_calendar_id() const { return job_.outlook_calendar_id(); }

  json answer_of(const test::Answer& answer) {
    EXPECT_EQ(answer.status, 200) << answer.text;
    return answer.body;
  }
  json run() { return job_.run(); }
  json held_deletions(const std::string& answer) { return job_.post("held-deletions/" + answer); }
  json job_record() { return job_.job_record(); }
  int live_copies() { return job_.live_copies(); }
  int deletes_sent() {
    const json requests = service_.google().requests();
    return static_cast<int>(std::count_if(requests.begin(), requests.end(), [](const json& sent) {
      return sent.at("method") == "DELETE";
    }));
  }
  std::size_t mappings() const { return job_.mappings(); }

  void expect_all_fifty_held(const json& result) {
    EXPECT_EQ(result.at("deleted"), 0) << result;
    EXPECT_EQ(result.at("held_deletions"), kEvents);
    EXPECT_EQ(result.at("warnings"), json::array({kHeldFifty}));
    EXPECT_TRUE(result.at("errors").empty()) << result;
    EXPECT_EQ(job_record().at("held_deletions"), kEvents);
    EXPECT_EQ(live_copies(), kEvents);
    EXPECT_EQ(mappings(), static_cast<std::size_t>(kEvents));
    EXPECT_TRUE(service_.logged("] " + kHeldFifty));
  }

  SampleJob job_;
  test::ServiceUnderTest& service_ = job_.service();
  test::OutlookModel& model_ = job_.model();
};

INSTANTIATE_TEST_SUITE_P(BothClients, DeletionGuardProcess,
                         ::testing::Values(Client::classic, Client::new_outlook),
                         [](const auto& info) { return client_name(info.param); });

TEST_P(DeletionGuardProcess, AnEmptiedCalendarDeletesNothingUntilTheUserAnswers) {
  lose_events(kEvents);
  expect_all_fifty_held(run());
  expect_all_fifty_held(run());  // held again, not deleted by the next run
}

TEST_P(DeletionGuardProcess, OneEventGoneOfFiftyIsDeletedAsUsual) {
  lose_events(1);
  const json result = run();
  EXPECT_EQ(result.at("deleted"), 1) << result;
  EXPECT_EQ(result.at("held_deletions"), 0);
  EXPECT_TRUE(result.at("warnings").empty());
  EXPECT_EQ(job_record().at("held_deletions"), 0);
  EXPECT_EQ(live_copies(), kEvents - 1);
}

TEST_P(DeletionGuardProcess, DeleteThemRemovesExactlyTheCopiesWhoseEventsAreStillGone) {
  std::vector<test::ModelEvent> kept_in_outlook(model_.events.begin(), model_.events.begin() + 2);
  lose_events(kEvents);
  run();
  // Two events come back before the user answers: their copies must stay.
  if (GetParam() == Client::classic) {
    model_.events = kept_in_outlook;
  } else {
    model_.events[0].cancelled = model_.events[1].cancelled = false;
  }
  write_outlook();

  const json applied = held_deletions("apply");
  EXPECT_EQ(applied.at("deleted"), kEvents - 2) << applied;
  EXPECT_EQ(applied.at("held_deletions"), 0);
  EXPECT_EQ(applied.at("pair").at("id"), kJob);
  EXPECT_EQ(live_copies(), 2);
  EXPECT_EQ(mappings(), 2u);
  EXPECT_EQ(job_record().at("held_deletions"), 0);

  const test::Answer nothing_held =
      service_.post(std::string("/sync-pairs/") + kJob + "/held-deletions/apply");
  EXPECT_EQ(nothing_held.status, 404);
  EXPECT_EQ(nothing_held.body.value("detail", ""), "This job has no held deletions.");
}

// A calendar emptied a little at a time: each run's share alone is under the guard's, the
// day's together are not.
TEST_P(DeletionGuardProcess, ACalendarEmptiedRunByRunIsHeldWithinTheDay) {
  lose_events(20);  // 20 of 50
  EXPECT_EQ(run().at("deleted"), 20);
  lose_events(10);  // 10 of the 30 left, but 30 of 50 within the day
  const json second = run();
  EXPECT_EQ(second.at("deleted"), 0) << second;
  EXPECT_EQ(second.at("held_deletions"), 10);
  EXPECT_EQ(live_copies(), kEvents - 20);
}

// The backend is killed while "Delete them" is carrying the deletions out: the approval of those
// not yet done survives, and the next run finishes them instead of holding them again.
TEST_P(DeletionGuardProcess, AKillDuringDeleteThemLeavesTheRestApprovedForTheNextRun) {
  lose_events(kEvents);
  run();
  // Slow deletions, so that the kill finds the run among them.
  service_.google().admin(
      "POST", "/_sim/faults",
      {{"method", "DELETE"}, {"path_contains", "/events/"}, {"delay_ms", 100}, {"count", 1000}});
  auto applying = std::async(std::launch::async, [this] {
    return service_.post(std::string("/sync-pairs/") + kJob + "/held-deletions/apply");
  });
  ASSERT_TRUE(test::wait_until([this] { return deletes_sent() >= 3; }));
  service_.process().send_signal(SIGKILL);
  EXPECT_EQ(service_.process().wait_for_exit(), 128 + SIGKILL);
  EXPECT_EQ(applying.get().status, 0);
  ASSERT_GT(live_copies(), 0);
  service_.google().admin("DELETE", "/_sim/faults");

  service_.start();
  const json finished = run();
  EXPECT_EQ(finished.at("held_deletions"), 0) << finished;
  EXPECT_TRUE(finished.at("errors").empty()) << finished;
  EXPECT_EQ(live_copies(), 0);
  EXPECT_EQ(mappings(), 0u);
  EXPECT_EQ(job_record().at("held_deletions"), 0);
}

TEST_P(DeletionGuardProcess, KeepTheCopiesStopsProposingThemUntilTheJobIsReset) {
  lose_events(kEvents);
  run();
  const json kept = held_deletions("dismiss");
  EXPECT_EQ(kept.at("id"), kJob);
  EXPECT_EQ(kept.at("held_deletions"), 0);

  const json after = run();
  EXPECT_EQ(after.at("deleted"), 0) << after;
  EXPECT_EQ(after.at("held_deletions"), 0);
  EXPECT_TRUE(after.at("warnings").empty());
  EXPECT_EQ(live_copies(), kEvents);
  EXPECT_EQ(mappings(), static_cast<std::size_t>(kEvents));

  // A reset removes the copies it tracks and forgets the answer with the mappings.
  EXPECT_EQ(answer_of(service_.post(std::string("/sync-pairs/") + kJob + "/reset")).at("deleted"),
            kEvents);
  EXPECT_TRUE(SyncDB(service_.data_dir() / "sync_state.db").get_held_deletions(kJob).empty());
}

// Classic Outlook reads the new calendar as a calendar without events; a New Outlook job stays bound
// to its first calendar and is refused. Either way no copy goes.
TEST_P(DeletionGuardProcess, AJobPointedAtAnEmptyCalendarDeletesNothing) {
  const std::int64_t empty_calendar = GetParam() == Client::classic
                                           ? SampleJob::kEmptyClassicCalendar
                                           : outlook_calendar_id() - 1;
  service_.save_job(kJob, kAccount, kCalendar, empty_calendar);
  const json result = run();
  if (GetParam() == Client::classic) {
    expect_all_fifty_held(result);
    return;
  }
  EXPECT_EQ(result.at("deleted"), 0) << result;
  EXPECT_EQ(result.at("errors").size(), 1u) << result;
  EXPECT_EQ(live_copies(), kEvents);
}

}  // namespace
}  // namespace tavrin
