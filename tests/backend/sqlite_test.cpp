// The SQLite layer's kept statements: a connection prepares each SQL text once and lends it out,
// so a query run again inside the loop over its own rows must get a statement of its own.
#include "util/sqlite.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavrin::sqlite {
namespace {

TEST(Sqlite, AQueryRunsInsideTheLoopOverItsOwnRowsAndAgainAfterwards) {
  const test::TempDir folder;
  Database db(folder / "kept.db");
  db.execute("CREATE TABLE numbers (n INTEGER)");
  for (std::int64_t n = 1; n <= 3; ++n) db.run("INSERT INTO numbers VALUES (?)", n);
  const char* const at_least = "SELECT n FROM numbers WHERE n >= ? ORDER BY n";

  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  {
    Statement outer = db.query(at_least, std::int64_t{2});
    while (outer.step()) {
      Statement inner = db.query(at_least, outer.integer(0));
      while (inner.step()) pairs.emplace_back(outer.integer(0), inner.integer(0));
    }
  }
  EXPECT_EQ(pairs, (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 2}, {2, 3}, {3, 3}}));

  // The kept statement serves again from its first row, with the new value bound.
  Statement again = db.query(at_least, std::int64_t{3});
  ASSERT_TRUE(again.step());
  EXPECT_EQ(again.integer(0), 3);
  EXPECT_FALSE(again.step());
  EXPECT_EQ(db.run("DELETE FROM numbers WHERE n >= ?", std::int64_t{2}), 2);
}

}  // namespace
}  // namespace tavrin::sqlite
