#include "request_pacer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/strings.h"

namespace tavrin {
namespace {

using std::chrono::milliseconds;

// Of every window's quota, 2% stay unused: see the header.
constexpr double USED_SHARE = 0.98;
// The stop flag cannot wake a waiting sender, so a wait looks at it this often.
constexpr milliseconds STOP_CHECK_INTERVAL{100};

int places_in_window(const PacerSettings& settings) {
  return std::max(1, static_cast<int>(std::floor(settings.quota * USED_SHARE)));
}

// The integer in the environment variable `name` when it holds one, capped at `most`.
std::optional<std::int64_t> integer_from_environment(const char* name, std::int64_t most) {
  const char* configured = std::getenv(name);
  const auto value = parse_integer(configured ? configured : "");
  if (!value) return std::nullopt;
  return std::min(*value, most);
}

}  // namespace

PacerSettings pacer_settings_from_environment() {
  PacerSettings settings;
  if (const auto quota = integer_from_environment("TAVRIN_GOOGLE_QUOTA", 1'000'000);
      quota && *quota >= 0) {
    settings.quota = static_cast<int>(*quota);
  }
  // A day at most: longer would only overflow the pacer's arithmetic.
  if (const auto window_ms = integer_from_environment("TAVRIN_GOOGLE_QUOTA_WINDOW_MS", 86'400'000);
      window_ms && *window_ms > 0) {
    settings.window = milliseconds(*window_ms);
  }
  return settings;
}

RequestPacer::Permit::~Permit() {
  if (pacer_) pacer_->release(requests_);
}

RequestPacer::RequestPacer(PacerSettings settings, StopRequested stop_requested)
    : settings_(settings),
      stop_requested_(std::move(stop_requested)),
      places_(places_in_window(settings_)),
      held_until_(Clock::now()),
      jitter_(std::random_device{}()) {}

RequestPacer::Permit RequestPacer::acquire(int requests) {
  std::unique_lock lock(mutex_);
  for (;;) {
    end_run_if_stopping(stop_requested_);
    const auto now = Clock::now();
    free_places(now);
    const auto send_at = next_send(now, requests);
    if (in_flight_ < settings_.max_in_flight && send_at <= now) break;
    auto wake_at = in_flight_ < settings_.max_in_flight ? send_at : Clock::time_point::max();
    if (stop_requested_) wake_at = std::min(wake_at, now + STOP_CHECK_INTERVAL);
    if (wake_at == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, wake_at);
    }
  }
  if (settings_.quota > 0) held_ += requests;
  ++in_flight_;
  return Permit(*this, requests);
}

int RequestPacer::largest_batch() const {
  return settings_.quota > 0 ? places_ : std::numeric_limits<int>::max();
}

// Google may count a request as late as its answer: its places stay held one window longer.
void RequestPacer::release(int requests) {
  {
    std::lock_guard lock(mutex_);
    --in_flight_;
    if (settings_.quota > 0) freed_at_[Clock::now() + settings_.window] += requests;
  }
  // Every waiter: a free connection for one, a known moment of freed places for the others.
  changed_.notify_all();
}

void RequestPacer::refused(std::optional<std::chrono::seconds> retry_after) {
  {
    std::lock_guard lock(mutex_);
    ++refusals_in_a_row_;
    const auto now = Clock::now();
    const milliseconds wait = retry_after ? milliseconds(*retry_after) : backoff();
    held_until_ = std::max(held_until_, now + wait);
    take_free_places(now);
  }
  changed_.notify_all();
}

void RequestPacer::accepted() {
  std::lock_guard lock(mutex_);
  refusals_in_a_row_ = 0;
}

void RequestPacer::free_places(Clock::time_point now) {
  const auto passed = freed_at_.upper_bound(now);
  for (auto moment = freed_at_.begin(); moment != passed; ++moment) held_ -= moment->second;
  freed_at_.erase(freed_at_.begin(), passed);
}

RequestPacer::Clock::time_point RequestPacer::next_send(Clock::time_point now,
                                                        int requests) const {
  const Clock::time_point at = std::max(now, held_until_);
  if (settings_.quota <= 0) return at;
  int free = places_ - held_;
  if (free >= requests) return at;
  for (const auto& [moment, places] : freed_at_) {
    free += places;
    if (free >= requests) return std::max(at, moment);
  }
  return Clock::time_point::max();
}

void RequestPacer::take_free_places(Clock::time_point now) {
  if (settings_.quota <= 0) return;
  free_places(now);
  const int free = places_ - held_;
  for (int place = 1; place <= free; ++place) {
    freed_at_[now + settings_.window * place / free] += 1;
  }
  held_ += free;
}

// REQUIRES: mutex_ held.
milliseconds RequestPacer::backoff() {
  const int doublings = std::min(refusals_in_a_row_ - 1, 30);
  const auto exponential = settings_.first_backoff * (std::int64_t{1} << doublings);
  std::uniform_int_distribution<std::int64_t> extra(0, settings_.first_backoff.count());
  return std::min(exponential + milliseconds(extra(jitter_)), settings_.max_backoff);
}

}  // namespace tavrin
