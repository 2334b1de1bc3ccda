// The run summary shown to the user.
#include "sync_result.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// Takes the counts in the order created, updated, deleted, held, skipped. The error list comes by
// value and is moved in, so a table row can pass it as a braced list.
SyncResult counted(std::int64_t created, std::int64_t updated, std::int64_t deleted,
                   std::int64_t held, std::int64_t skipped, std::vector<std::string> errors) {
  SyncResult result;
  result.created = created;
  result.updated = updated;
  result.deleted = deleted;
  result.held = held;
  result.skipped = skipped;
  result.errors = std::move(errors);
  return result;
}

TEST(SyncResult, SummaryNamesTheNonZeroPartsInOrder) {
  struct Case {
    SyncResult result;
    const char* summary;
  };
  const Case cases[] = {
      {{}, "No changes"},
      {counted(1, 0, 0, 0, 5, {"Create Lunch: boom"}), "1 created, 5 unchanged, 1 errors"},
      {counted(0, 1, 1, 0, 0, {}), "1 updated, 1 deleted"},
      {counted(2, 3, 4, 0, 5, {"a", "b"}),
       "2 created, 3 updated, 4 deleted, 5 unchanged, 2 errors"},
      {counted(0, 0, 0, 0, 0, {"only"}), "1 errors"},
      {counted(0, 0, 1, 50, 2, {}), "1 deleted, 50 held, 2 unchanged"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result.summary(), c.summary);
  // Row 3 has 2 created, 3 updated and 4 deleted, which makes 9; its 5 skipped and 2 errors stay
  // out. The index depends on the order of the rows above.
  EXPECT_EQ(cases[3].result.total_changed(), 9);
}

}  // namespace
}  // namespace tavrin
