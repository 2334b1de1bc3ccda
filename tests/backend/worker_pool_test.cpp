// The worker pool: it grows while every worker is busy, queues at its limit, shrinks back to its
// resident workers after idling, and runs every queued task before it shuts down.
#include "worker_pool.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <semaphore>

#include <gtest/gtest.h>

#include "support/wait_until.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, GrowsWhileAllAreBusyQueuesAtTheLimitAndShrinksBack) {
  WorkerPool pool(/*resident=*/1, /*max_workers=*/4, /*idle_limit=*/100ms);
  std::latch four_running(4);
  std::counting_semaphore<> release(0);
  std::atomic<int> done{0};
  for (int task = 0; task < 6; ++task) {
    pool.submit([&] {
      four_running.count_down();
      release.acquire();
      ++done;
    });
  }
  // Four tasks block at once, each on a worker of its own; the other two wait in the queue.
  four_running.wait();
  EXPECT_EQ(pool.worker_count(), 4u);
  release.release(6);
  EXPECT_TRUE(test::wait_until([&] { return done == 6; }, 5s));
  EXPECT_TRUE(test::wait_until([&] { return pool.worker_count() == 1; }, 5s));

  // The resident worker takes the next task without the pool growing.
  std::atomic<bool> ran{false};
  pool.submit([&] { ran = true; });
  EXPECT_TRUE(test::wait_until([&] { return ran.load(); }, 5s));
  EXPECT_EQ(pool.worker_count(), 1u);
}

TEST(WorkerPool, ShutdownRunsEveryQueuedTaskAndIgnoresLaterOnes) {
  std::atomic<int> done{0};
  WorkerPool pool(/*resident=*/1, /*max_workers=*/1, /*idle_limit=*/10s);
  for (int task = 0; task < 20; ++task) {
    pool.submit([&] {
      std::this_thread::yield();
      ++done;
    });
  }
  pool.shutdown();
  EXPECT_EQ(done, 20);
  EXPECT_EQ(pool.worker_count(), 0u);
  pool.submit([&] { ++done; });
  EXPECT_EQ(done, 20);
}

}  // namespace
}  // namespace tavrin
