#include "ordered_work.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

// What the workers and the finishing thread share.
class Progress {
 public:
  // Work before `first` is done already.
  Progress(std::size_t count, std::size_t first)
      : next_(first), done_(count, false), failures_(count) {
    std::fill_n(done_.begin(), first, true);
  }

  // The next piece of work to do, or `count` when none is left or the run ends early.
  std::size_t take() {
    std::lock_guard lock(mutex_);
    return cancelled_ ? done_.size() : next_++;
  }
  void complete(std::size_t index, std::exception_ptr failure) {
    {
      std::lock_guard lock(mutex_);
      done_[index] = true;
      failures_[index] = std::move(failure);
      if (failures_[index]) cancelled_ = true;
    }
    completed_.notify_all();
  }
  // Waits for work(index); its exception, if it threw.
  std::exception_ptr wait_for(std::size_t index) {
    std::unique_lock lock(mutex_);
    completed_.wait(lock, [&] { return done_[index]; });
    return failures_[index];
  }
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }

 private:
  std::mutex mutex_;  // guards everything below
  std::condition_variable completed_;
  std::size_t next_ = 0;
  bool cancelled_ = false;
  std::vector<bool> done_;
  std::vector<std::exception_ptr> failures_;
};

}  // namespace

void run_in_order(std::size_t count, int width, const std::function<void(std::size_t)>& work,
                  const std::function<void(std::size_t)>& finish) {
  if (count == 0) return;
  work(0);
  finish(0);
  if (width <= 1 || count <= 2) {
    for (std::size_t index = 1; index < count; ++index) {
      work(index);
      finish(index);
    }
    return;
  }
  Progress progress(count, 1);
  const auto worker = [&] {
    for (std::size_t index = progress.take(); index < count; index = progress.take()) {
      std::exception_ptr failure;
      try {
        work(index);
      } catch (...) {
        failure = std::current_exception();
      }
      progress.complete(index, std::move(failure));
    }
  };
  std::vector<std::jthread> workers;
  // Declared after the workers, so that it runs first when an exception leaves: nothing new
  // starts while the destructors of the workers wait for what runs.
  struct CancelOnExit {
    Progress& progress;
    ~CancelOnExit() { progress.cancel(); }
  } cancel_on_exit{progress};
  const auto threads = std::min<std::size_t>(static_cast<std::size_t>(width), count - 1);
  for (std::size_t started = 0; started < threads; ++started) workers.emplace_back(worker);
  for (std::size_t index = 1; index < count; ++index) {
    if (const std::exception_ptr failure = progress.wait_for(index)) std::rethrow_exception(failure);
    finish(index);
  }
}

}  // namespace tavrin
