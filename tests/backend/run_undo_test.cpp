// Undo of a job's last run against the fake Google service and the simulated Mac, with either
// Outlook client: an undo cut short at each point of each kind of write is settled by the next
// run, and what the user decided in Outlook or the app since the run is not taken back.
#include "run_undo.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calendar_view.h"
#include "config_store.h"
#include "google_calendar.h"
#include "google_drift.h"
#include "platform/time_zone.h"
#include "support/crashing_transport.h"
#include "support/outlook_model.h"
#include "support/sync_testbed.h"
#include "sync_db.h"
#include "sync_engine.h"

namespace tavrin {
namespace {

using nlohmann::json;
using test::CrashingTransport;
using test::CrashPlan;
using test::ModelEvent;
using test::OutlookModel;
using test::SyncTestbed;
using ::testing::UnorderedElementsAreArray;
using Client = SyncTestbed::Client;
using Clock = std::chrono::system_clock;

constexpr const char* PAIR = "pair_00000000aa";

class RunUndoTest : public ::testing::TestWithParam<Client> {
 protected:
  RunUndoTest() : bed_(GetParam()), model_(local_time_zone()) {
    pair_.id = PAIR;
    pair_.outlook_calendar_id = new_outlook() ? OutlookModel::new_outlook_calendar_id()
                                              : SyncTestbed::CLASSIC_CALENDAR;
    pair_.google_calendar_id = SyncTestbed::CALENDAR;
    for (const char* subject : {"Standup", "Review", "Retro"}) add_event(subject);
  }

  bool new_outlook() const { return GetParam() == Client::new_outlook; }

  void add_event(const std::string& subject) {
    const auto tomorrow =
        date::floor<date::days>(local_time_zone().to_local(Clock::now())) + date::days(1);
    ModelEvent event;
    event.serial = model_.next_serial();
    event.subject = subject;
    event.start = tomorrow + std::chrono::hours(8 + event.serial);
    event.modified = model_.next_modified();
    model_.events.push_back(event);
  }
  void retitle(int serial, const std::string& subject) {
    model_.find(serial)->subject = subject;
    model_.find(serial)->modified = model_.next_modified();
  }
  // New Outlook reports a deleted event as cancelled; classic Outlook no longer lists it.
  void lose(int serial) {
    if (new_outlook()) {
      model_.find(serial)->cancelled = true;
      model_.find(serial)->modified = model_.next_modified();
      return;
    }
    std::erase_if(model_.events,
                  [serial](const ModelEvent& event) { return event.serial == serial; });
  }
  void bring_back(const ModelEvent& event) {
    if (ModelEvent* cancelled = model_.find(event.serial)) {
      cancelled->cancelled = false;
      cancelled->modified = model_.next_modified();
      return;
    }
    model_.events.push_back(event);
  }

  SyncRequest request() const {
    SyncRequest request;
    request.outlook_calendar_id = *pair_.outlook_calendar_id;
    request.google_calendar_id = SyncTestbed::CALENDAR;
    request.pair_id = PAIR;
    return request;
  }

  void publish() {
    if (new_outlook()) {
      bed_.mac().home.write_store(model_.new_outlook_store());
    } else {
      bed_.set_classic_events(model_.classic_events());
    }
  }

  SyncResult run() {
    publish();
    auto google = bed_.google_client();
    return bed_.engine(*google, [] { return Clock::now(); }).sync(request());
  }

  UndoReport undo(std::unique_ptr<HttpTransport> transport = nullptr) {
    auto google = bed_.google_client(std::move(transport));
    return undo_last_run(*google, bed_.db(), PAIR, SyncTestbed::CALENDAR);
  }

  std::vector<std::string> outlook_subjects() const {
    std::vector<std::string> subjects;
    for (const ModelEvent& event : model_.events) {
      if (!event.cancelled) subjects.push_back(event.subject);
    }
    return subjects;
  }
  std::vector<std::string> live_copy_subjects() const {
    std::vector<std::string> subjects;
    for (const json& event : bed_.live_events()) subjects.push_back(event.value("summary", ""));
    return subjects;
  }

  // One live copy per Outlook event with its title, each tracked, and nothing behind the job's
  // back for a check of Google to find.
  void expect_the_calendar_outlook_has() {
    EXPECT_THAT(live_copy_subjects(), UnorderedElementsAreArray(outlook_subjects()));
    EXPECT_EQ(bed_.db().get_all_mappings(PAIR).size(), outlook_subjects().size());
    auto google = bed_.google_client();
    const DriftReport drift = check_google_copies(*google, bed_.db(), pair_, Clock::now());
    EXPECT_EQ(drift.changed_in_google, 0);
    EXPECT_EQ(drift.deleted_in_google, 0);
  }

  std::string outlook_id_of(const std::string& subject) {
    for (const Mapping& mapping : bed_.db().get_all_mappings(PAIR)) {
      if (mapping.subject == subject) return mapping.outlook_id;
    }
    ADD_FAILURE() << "no mapping of " << subject;
    return {};
  }

  SyncTestbed bed_;
  OutlookModel model_;
  SyncPair pair_;
  OutlookCalendarWindow outlook_window_{bed_.outlook()};
};

INSTANTIATE_TEST_SUITE_P(BothClients, RunUndoTest,
                         ::testing::Values(Client::legacy, Client::new_outlook),
                         [](const auto& info) {
                           return info.param == Client::new_outlook ? "NewOutlook" : "Classic";
                         });

// The process stops inside the undo's one Google write: before sending it, or after Google
// carried it out and before the job's records were put back. The next run, of a restarted
// service, must leave Google as Outlook is, also when Outlook changes again in between.
TEST_P(RunUndoTest, AnUndoCutShortIsSettledByTheNextRun) {
  struct Case {
    const char* name;
    std::function<void()> change_outlook;  // what the run to undo copies
    std::function<void()> after_run;       // before the undo
    std::function<void()> after_crash;     // before the next run
  };
  ModelEvent lost;
  int retitles = 0;
  const std::vector<Case> cases = {
      {"an insert", [&] { add_event("Planning"); }, [] {}, [] {}},
      {"an update", [&] { retitle(2, "Review " + std::to_string(++retitles)); }, [] {}, [] {}},
      // The event was lost and came back, and the calendar view saw it back; then it is lost
      // again, so that a restored copy nobody tracks would stay for good.
      {"a deletion",
       [&] {
         add_event("Offsite");
         run();
         lost = model_.events.back();
         lose(lost.serial);
       },
       [&] {
         bring_back(lost);
         publish();
         refresh_pair_cache(bed_.db(), pair_, outlook_window_);
       },
       [&] { lose(lost.serial); }},
  };
  ASSERT_EQ(run().created, 3);
  for (const Case& test_case : cases) {
    for (const bool after_send : {false, true}) {
      SCOPED_TRACE(std::string(test_case.name) +
                   (after_send ? ", cut after the write" : ", cut before the write"));
      test_case.change_outlook();
      ASSERT_EQ(run().total_changed(), 1);
      test_case.after_run();

      CrashPlan crash;
      crash.at = 2;  // the copy's read, then the write
      crash.after_send = after_send;
      EXPECT_THROW(undo(std::make_unique<CrashingTransport>(crash)), test::SimulatedCrash);
      ASSERT_EQ(crash.lost.has_value(), after_send);
      bed_.reopen_db();
      test_case.after_crash();

      EXPECT_THAT(run().errors, ::testing::IsEmpty());
      expect_the_calendar_outlook_has();
      EXPECT_EQ(run().total_changed(), 0);
    }
  }
}

// A lost answer or a cut connection leaves the undo of a write in doubt: the step stays in the
// journal, and the next undo settles it instead of reporting the copy as changed in Google.
TEST_P(RunUndoTest, AnUndoWhoseWriteWasInDoubtIsFinishedByTheNextUndo) {
  run();
  retitle(1, "Standup moved");
  ASSERT_EQ(run().total_changed(), 1);

  CrashPlan crash;
  crash.at = 2;
  crash.after_send = true;
  EXPECT_THROW(undo(std::make_unique<CrashingTransport>(crash)), test::SimulatedCrash);
  bed_.reopen_db();
  const UndoReport report = undo();
  EXPECT_EQ(report.undone, 1);
  EXPECT_THAT(report.refused, ::testing::IsEmpty());
  EXPECT_FALSE(bed_.db().has_journal(PAIR));
  EXPECT_THAT(live_copy_subjects(), ::testing::Contains("Standup"));
}

// What the user decided since the run wins: a hidden event's copy stays removed, and a copy the
// run deleted is not brought back while Outlook's last read lacks its event.
TEST_P(RunUndoTest, AnUndoSkipsHiddenEventsAndEventsGoneFromOutlook) {
  run();
  retitle(1, "Standup moved");
  lose(3);
  ASSERT_EQ(run().total_changed(), 2);
  auto google = bed_.google_client();
  set_event_hidden(bed_.db(), pair_, outlook_id_of("Standup moved"), true, google.get());

  const UndoReport report = undo();
  EXPECT_EQ(report.undone, 0);
  EXPECT_THAT(report.refused, ::testing::IsEmpty());
  std::vector<std::pair<std::string, std::string>> skipped;
  for (const UndoProblem& problem : report.skipped) {
    skipped.emplace_back(problem.title, problem.reason);
  }
  EXPECT_THAT(skipped, ::testing::UnorderedElementsAre(
                           ::testing::Pair("Retro", "No longer in Outlook."),
                           ::testing::Pair("Standup moved", "Hidden in the app.")));
  EXPECT_THAT(live_copy_subjects(), UnorderedElementsAreArray({"Review"}));
}

}  // namespace
}  // namespace tavrin
