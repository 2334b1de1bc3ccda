// Whether the parent counts as running: only "no such process" means gone.
#include "platform/parent_watch.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/backend_process.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

TEST(ParentWatch, OnlyAProcessThatIsGoneCountsAsGone) {
  test::TempDir folder;
  const pid_t finished = test::spawn_process("/bin/true", {}, {}, folder / "out.txt");
  ASSERT_EQ(test::wait_for_exit(finished, std::chrono::seconds(5)), 0);  // reaped: the id is free

  EXPECT_TRUE(parent_process_is_running(getpid()));
  EXPECT_TRUE(parent_process_is_running(getppid()));
  EXPECT_FALSE(parent_process_is_running(finished));
  for (const std::int64_t never_gone : {1, 0, -1, -4711}) {
    EXPECT_TRUE(parent_process_is_running(never_gone)) << never_gone;
  }
}

}  // namespace
}  // namespace tavrin
