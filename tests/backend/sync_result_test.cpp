// The run summary shown to the user.
#include "sync_result.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(SyncResult, SummaryNamesTheNonZeroPartsInOrder) {
  struct Case {
    SyncResult result;
    const char* summary;
  };
  const Case cases[] = {
      {{}, "No changes"},
      {{1, 0, 0, 5, {"Create Lunch: boom"}, {}, {}, {}}, "1 created, 5 unchanged, 1 errors"},
      {{0, 1, 1, 0, {}, {}, {}, {}}, "1 updated, 1 deleted"},
      {{2, 3, 4, 5, {"a", "b"}, {}, {}, {}}, "2 created, 3 updated, 4 deleted, 5 unchanged, 2 errors"},
      {{0, 0, 0, 0, {"only"}, {}, {}, {}}, "1 errors"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result.summary(), c.summary);
  EXPECT_EQ(cases[3].result.total_changed(), 9);
}

}  // namespace
}  // namespace tavrin
