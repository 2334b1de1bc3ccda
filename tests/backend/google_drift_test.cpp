// When the background checks a job's copies in Google again: never more than once a day.
#include "google_drift.h"

#include <chrono>

#include <gtest/gtest.h>

#include "support/local_instant.h"
#include "support/temp_dir.h"
#include "sync_db.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using test::local_instant;

TEST(DriftCheckDue, OnceADayAfterTheLastCheck) {
  const auto checked = local_instant(2026, 3, 7, 16, 5, 9);
  test::TempDir folder;
  SyncDB db(folder / "sync_state.db", [checked] { return checked; });
  EXPECT_TRUE(drift_check_due(db, "pair_a", checked)) << "never checked";

  db.record_drift("pair_a", {});
  EXPECT_FALSE(drift_check_due(db, "pair_a", checked + 1h));
  EXPECT_FALSE(drift_check_due(db, "pair_a", checked + 23h + 59min));
  EXPECT_TRUE(drift_check_due(db, "pair_a", checked + 24h));
  EXPECT_TRUE(drift_check_due(db, "pair_b", checked + 1h)) << "another job was never checked";
}

}  // namespace
}  // namespace tavrin
