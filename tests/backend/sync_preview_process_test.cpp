// The preview end to end: a real backend plans a job's next run (or the first run of a job not yet
// saved) against the fake Google service, and the run that follows must do exactly what it showed,
// while the preview itself writes nothing anywhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/sample_job.h"
#include "sync_db.h"

namespace tavrin {
namespace {

using json = nlohmann::json;
using test::Client;
using test::SampleJob;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Each test begins with six Outlook events written and the backend started, but no run made yet.
// The tests then share one pattern: snapshot the stored state with untouched(), clear the fake's
// request log, ask for a preview, and only then compare the snapshot and look for writes. The
// whole set runs once for each client.
class SyncPreviewProcess : public ::testing::TestWithParam<Client> {
 protected:
  SyncPreviewProcess() : job_(GetParam()) {}

  void SetUp() override {
    job_.add_events(6);
    job_.write_outlook();
    job_.start();
  }

  // What the preview must leave as it was.
  struct Untouched {
    std::string config;
    std::vector<Mapping> mappings;
    std::vector<HeldDeletion> held;
    std::vector<EventCacheRow> view;

    // The defaulted comparison takes in each field, so a field added here is checked by the tests
    // without further work, provided its type can be compared.
    bool operator==(const Untouched&) const = default;
  };
  // Reads the database and the configuration straight from the data directory, not through the
  // backend's answers, so a change on disk shows even if the backend does not report it. A
  // configuration file that does not exist reads as an empty string, so one created by the preview
  // would count as a change.
  Untouched untouched() {
    SyncDB db(job_.service().data_dir() / "sync_state.db");
    std::ifstream file(job_.service().data_dir() / "sync_config.json");
    std::stringstream config;
    config << file.rdbuf();
    return {config.str(), db.get_all_mappings(SampleJob::kJob),
            db.get_held_deletions(SampleJob::kJob), db.get_cached_events(SampleJob::kJob)};
  }

  // Google requests since the log was cleared that were not reads.
  std::vector<json> google_writes() {
    std::vector<json> writes;
    for (const json& request : job_.service().google().requests()) {
      // Anything but a GET counts as a write, whatever its path or its outcome, so a refused write
      // is found too.
      if (request.at("method") != "GET") writes.push_back(request);
    }
    return writes;
  }

  // The titles of the preview's items of one action.
  static std::vector<std::string> titles(const json& preview, const std::string& action) {
    std::vector<std::string> found;
    for (const json& item : preview.at("items")) {
      if (item.at("action") == action) found.push_back(item.at("title"));
    }
    return found;
  }

  SampleJob job_;
};

INSTANTIATE_TEST_SUITE_P(BothClients, SyncPreviewProcess,
                         ::testing::Values(Client::classic, Client::new_outlook),
                         [](const auto& info) { return test::client_name(info.param); });

TEST_P(SyncPreviewProcess, TheRunDoesWhatThePreviewShowedAndThePreviewWritesNothing) {
  // The six copies must exist first: without them the later edits would give only creations, with
  // nothing to update or delete.
  ASSERT_EQ(job_.run().at("created"), 6);
  job_.add_events(2);                           // two to create
  job_.model().events[1].subject = "Retitled";  // one to update
  job_.model().events[1].modified = job_.model().next_modified();
  job_.lose_events(1);  // one to delete
  const Untouched before = untouched();
  // Clears the log of the first run's inserts, which google_writes() would otherwise blame on the
  // preview.
  job_.service().google().admin("DELETE", "/_sim/requests");

  const json preview = job_.post("preview");

  // Six copied events less one retitled and one lost leave 4 unchanged; the two new ones are the
  // creations. The whole object is compared, so an extra or missing count fails too.
  EXPECT_EQ(preview.at("counts"), json({{"create", 2},
                                        {"update", 1},
                                        {"delete", 1},
                                        {"unchanged", 4},
                                        {"hidden", 0},
                                        {"held", 0}}));
  // The title comparisons below need the full list, so no item may be left out of it.
  EXPECT_EQ(preview.at("more_items"), 0);
  EXPECT_THAT(google_writes(), IsEmpty());
  EXPECT_TRUE(untouched() == before) << "the preview changed the database or the configuration";
  for (const json& item : preview.at("items")) {
    EXPECT_TRUE(item.at("start").is_string()) << item;
  }

  // Runs only after the checks for writes, because the run itself changes both Google and the
  // database.
  const json run = job_.run();
  EXPECT_EQ(run.at("created"), 2) << run;
  EXPECT_EQ(run.at("updated"), 1);
  EXPECT_EQ(run.at("deleted"), 1);
  EXPECT_EQ(run.at("skipped"), 4);
  // Order is free, but a title that occurs twice must occur twice on both sides.
  EXPECT_THAT(titles(preview, "create"),
              UnorderedElementsAreArray(run.at("created_titles").get<std::vector<std::string>>()));
  EXPECT_THAT(titles(preview, "update"),
              UnorderedElementsAreArray(run.at("updated_titles").get<std::vector<std::string>>()));
  EXPECT_THAT(titles(preview, "delete"),
              UnorderedElementsAreArray(run.at("deleted_titles").get<std::vector<std::string>>()));
}

TEST_P(SyncPreviewProcess, APreviewOfAnUnsavedJobShowsItsFirstRunAndSavesNothing) {
  const json body = {{"name", "Work mirror"},
                     {"outlook_calendar_id", job_.outlook_calendar_id()},
                     {"google_calendar_id", SampleJob::kCalendar},
                     {"google_account_id", SampleJob::kAccount}};
  const Untouched before = untouched();
  job_.service().google().admin("DELETE", "/_sim/requests");

  const test::Answer preview = job_.service().post("/sync-pairs/preview", body);

  ASSERT_EQ(preview.status, 200) << preview.text;
  // No run has been made, so all six events from SetUp are still to be created.
  EXPECT_EQ(preview.body.at("counts").at("create"), 6);
  EXPECT_EQ(preview.body.at("items").size(), 6u);
  EXPECT_EQ(preview.body.at("items").at(0).at("action"), "create");
  EXPECT_THAT(google_writes(), IsEmpty());
  EXPECT_TRUE(untouched() == before);
  // The one job listed is the fixture's own; a saved preview would make it two.
  EXPECT_EQ(job_.service().get("/sync-pairs").body.size(), 1u);
}

TEST_P(SyncPreviewProcess, RefusalsAnswerAsASaveOrARunWould) {
  const json bad = {{"name", "Work mirror"}, {"days_back", "many"}};
  const test::Answer refused = job_.service().post("/sync-pairs/preview", bad);
  const test::Answer saved = job_.service().post("/sync-pairs", bad);
  // Integer division accepts any 4xx status, for example 422 / 100 = 4; the next checks then hold
  // the preview to the very status and body of the save.
  EXPECT_EQ(saved.status / 100, 4) << saved.text;
  EXPECT_EQ(refused.status, saved.status);
  EXPECT_EQ(refused.body, saved.body);

  const test::Answer unknown = job_.service().post("/sync-pairs/pair_0000000000/preview");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body.value("detail", ""), "Sync pair not found");
}

}  // namespace
}  // namespace tavrin
