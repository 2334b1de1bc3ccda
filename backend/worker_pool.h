// A pool of worker threads that grows while every worker is busy and shrinks again when the rush
// is over. The HTTP server runs one request per task: a few long requests (a sync run, a refresh
// from Outlook) must not make the quick ones wait, yet threads that no request needs cost memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin {

class WorkerPool {
 public:
  // `resident` workers stay once started; the others end after `idle_limit` without a task.
  // Beyond `max_workers` busy workers, tasks wait in order.
  WorkerPool(std::size_t resident, std::size_t max_workers, std::chrono::milliseconds idle_limit);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on an idle worker, on a new one when none is idle, or queues it at the limit.
  void submit(std::function<void()> task);

  // Runs every queued task, then ends and joins all workers. Later submits are ignored.
  void shutdown();

  // Workers that exist now, busy or idle.
  std::size_t worker_count() const;

 private:
  void work();
  void start_worker();
  void join_finished_workers();

  const std::size_t resident_;
  const std::size_t max_workers_;
  const std::chrono::milliseconds idle_limit_;

  mutable std::mutex mutex_;  // guards everything below; never held while a task runs
  std::condition_variable task_ready_;
  std::deque<std::function<void()>> tasks_;
  std::map<std::thread::id, std::thread> workers_;
  std::vector<std::thread> finished_;  // workers that ended after idling, still to be joined
  std::size_t idle_ = 0;
  bool shutting_down_ = false;
};

}  // namespace tavrin
