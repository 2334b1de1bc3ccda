// Undo of the last run end to end: a real backend runs a job that creates, updates and deletes
// copies in the fake Google service, the user edits one of them in Google, and the undo must take
// the rest back to where it was before the run while leaving the edited copy alone, and the copy
// of the event gone from Outlook deleted.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "support/sample_job.h"
#include "sync_db.h"
#include "util/sqlite.h"

namespace tavrin {
namespace {

using json = nlohmann::json;
using test::Client;
using test::SampleJob;

class RunUndoProcess : public ::testing::TestWithParam<Client> {
 protected:
  RunUndoProcess() : job_(GetParam()) {}

  void SetUp() override {
    job_.add_events(6);
    job_.write_outlook();
    job_.start();
    ASSERT_EQ(job_.run().at("created"), 6);
  }

  // The live copies' titles by Google id.
  std::map<std::string, std::string> live_titles() {
    std::map<std::string, std::string> titles;
    for (const json& event : job_.google_events()) {
      if (event.value("status", "") != "cancelled")
        titles[event.at("id")] = event.value("summary", "");
    }
    return titles;
  }

  // The job's mappings by Outlook id: Google id and change marker.
  using MappingFacts = std::map<std::string, std::tuple<std::string, std::optional<std::string>>>;
  MappingFacts mapping_facts() {
    MappingFacts facts;
    for (const Mapping& mapping :
         SyncDB(job_.service().data_dir() / "sync_state.db").get_all_mappings(SampleJob::kJob)) {
      facts[mapping.outlook_id] = {mapping.google_event_id, mapping.outlook_modified};
    }
    return facts;
  }

  std::string google_id_titled(const std::string& title) {
    for (const auto& [id, summary] : live_titles()) {
      if (summary == title) return id;
    }
    ADD_FAILURE() << "no live copy titled " << title;
    return {};
  }

  void retitle(std::size_t index, const std::string& title) {
    job_.model().events[index].subject = title;
    job_.model().events[index].modified = job_.model().next_modified();
  }

  SampleJob job_;
};

INSTANTIATE_TEST_SUITE_P(BothClients, RunUndoProcess,
                         ::testing::Values(Client::classic, Client::new_outlook),
                         [](const auto& info) { return test::client_name(info.param); });

TEST_P(RunUndoProcess, UndoTakesTheLastRunBackButLeavesACopyEditedSince) {
  const std::map<std::string, std::string> titles_before = live_titles();
  const MappingFacts mappings_before = mapping_facts();
  const std::string lost = google_id_titled("Event 1");  // lose_events takes the first
  retitle(1, "Retitled A");
  retitle(2, "Retitled B");
  job_.add_events(1);
  job_.lose_events(1);
  const json run = job_.run();
  ASSERT_EQ(run.at("created"), 1) << run;
  ASSERT_EQ(run.at("updated"), 2);
  ASSERT_EQ(run.at("deleted"), 1);
  EXPECT_EQ(job_.job_record().at("undo_available"), true);

  const std::string edited = google_id_titled("Retitled B");
  job_.service().google().admin(
      "PATCH", std::string("/_sim/calendars/") + SampleJob::kCalendar + "/events/" + edited,
      {{"summary", "Edited in Google"}});
  const MappingFacts mappings_after_run = mapping_facts();

  const json undo = job_.post("undo");

  EXPECT_EQ(undo.at("undone"), 2) << undo;
  EXPECT_EQ(
      undo.at("refused"),
      json::array({{{"title", "Retitled B"}, {"reason", "Changed in Google since that sync."}}}));
  EXPECT_EQ(undo.at("failed"), json::array());
  EXPECT_EQ(undo.at("skipped"),
            json::array({{{"title", "Event 1"}, {"reason", "No longer in Outlook."}}}));
  std::map<std::string, std::string> expected_titles = titles_before;
  expected_titles[edited] = "Edited in Google";
  expected_titles.erase(lost);
  EXPECT_EQ(live_titles(), expected_titles);
  // The refused copy keeps the mapping the run wrote, the lost event has none; every other
  // mapping is as before the run.
  MappingFacts expected_mappings = mappings_before;
  for (const auto& [outlook_id, facts] : mappings_before) {
    if (std::get<0>(facts) == lost) expected_mappings.erase(outlook_id);
  }
  for (const auto& [outlook_id, facts] : mappings_after_run) {
    if (std::get<0>(facts) == edited) expected_mappings[outlook_id] = facts;
  }
  EXPECT_EQ(mapping_facts(), expected_mappings);

  EXPECT_EQ(job_.job_record().at("undo_available"), false);
  const test::Answer again =
      job_.service().post(std::string("/sync-pairs/") + SampleJob::kJob + "/undo");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body.value("detail", ""), "Nothing to undo for this job.");
}

// A damaged journal row is answered with what happened, once: the record is dropped, so the next
// undo finds nothing to undo instead of failing the same way until the next run.
TEST_P(RunUndoProcess, AnUnreadableUndoRecordIsReportedAndDropped) {
  retitle(1, "Retitled A");
  job_.write_outlook();
  ASSERT_EQ(job_.run().at("updated"), 1);
  sqlite::Database(job_.service().data_dir() / "sync_state.db")
      .run("UPDATE run_journal SET kind = 'moved' WHERE pair_id = ?", SampleJob::kJob);
  const std::string undo_path = std::string("/sync-pairs/") + SampleJob::kJob + "/undo";

  const test::Answer unreadable = job_.service().post(undo_path);
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_EQ(unreadable.body.value("detail", ""), UNREADABLE_JOURNAL);
  EXPECT_EQ(job_.job_record().at("undo_available"), false);
  const test::Answer again = job_.service().post(undo_path);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body.value("detail", ""), "Nothing to undo for this job.");
}

}  // namespace
}  // namespace tavrin
