/*
 * Runs submitted tasks on threads that start on demand and retire after an idle spell. Each thread
 * loops between waiting under the mutex and running one task with it released. A retiring thread
 * leaves its handle in a second list, which a later submit or the shutdown joins.
 */
#include "worker_pool.h"

#include <utility>

#include "platform/thread_name.h"

namespace tavrin {

WorkerPool::WorkerPool(std::size_t resident, std::size_t max_workers,
                       std::chrono::milliseconds idle_limit)
    : resident_(resident), max_workers_(max_workers), idle_limit_(idle_limit) {}

WorkerPool::~WorkerPool() { shutdown(); }

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return;
    // With one idle worker, a first task gives 1 > 1 and starts nothing; a second, queued before
    // that worker takes the first, gives 2 > 1 and starts another.
    tasks_.push_back(std::move(task));
    // An idle worker that has been woken still counts as idle until it takes its task.
    if (tasks_.size() > idle_ && workers_.size() < max_workers_) start_worker();
  }
  task_ready_.notify_one();
  join_finished_workers();
}

void WorkerPool::shutdown() {
  std::map<std::thread::id, std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
    // The workers need the mutex to drain the queue, so their handles are moved out and joined
    // without it.
    workers.swap(workers_);
  }
  task_ready_.notify_all();
  for (auto& [id, worker] : workers) worker.join();
  join_finished_workers();
}

std::size_t WorkerPool::worker_count() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

void WorkerPool::work() {
  // Otherwise named after whichever thread started it.
  name_current_thread("tavrin-worker");
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woken = task_ready_.wait_for(
        lock, idle_limit_, [this] { return !tasks_.empty() || shutting_down_; });
    --idle_;
    // Tested before the shutdown flag, so that tasks still queued at shutdown run first.
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (shutting_down_) return;
    // With 2 residents and 3 workers timing out, the first sees 3 > 2 and leaves, the next sees 2
    // and waits again.
    if (!woken && workers_.size() > resident_) {
      // A thread cannot join itself: the next submit or the shutdown does.
      const auto self = workers_.find(std::this_thread::get_id());
      finished_.push_back(std::move(self->second));
      workers_.erase(self);
      return;
    }
  }
}

void WorkerPool::start_worker() {
  std::thread worker([this] { work(); });
  const std::thread::id id = worker.get_id();
  workers_.emplace(id, std::move(worker));
}

void WorkerPool::join_finished_workers() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    finished.swap(finished_);
  }
  for (std::thread& worker : finished) worker.join();
}

}  // namespace tavrin
