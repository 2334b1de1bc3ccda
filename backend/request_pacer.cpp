#include "request_pacer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/strings.h"

namespace tavrin {
namespace {

using std::chrono::milliseconds;

// The bucket's burst and a window's refill add up to 98% of the quota: the 2% left over absorbs
// requests that leave evenly but reach Google bunched.
constexpr double BURST_SHARE = 0.05;
constexpr double RATE_SHARE = 0.93;
// The stop flag cannot wake a waiting sender, so a wait looks at it this often.
constexpr milliseconds STOP_CHECK_INTERVAL{100};

double bucket_capacity(const PacerSettings& settings) {
  return std::max(1.0, std::floor(settings.quota * BURST_SHARE));
}

double refill_per_ms(const PacerSettings& settings) {
  return settings.quota * RATE_SHARE / static_cast<double>(settings.window.count());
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
  if (pacer_) pacer_->release();
}

RequestPacer::RequestPacer(PacerSettings settings, StopRequested stop_requested)
    : settings_(settings),
      stop_requested_(std::move(stop_requested)),
      capacity_(bucket_capacity(settings_)),
      refill_per_ms_(refill_per_ms(settings_)),
      tokens_(capacity_),
      refilled_at_(Clock::now()),
      held_until_(refilled_at_),
      jitter_(std::random_device{}()) {}

RequestPacer::Permit RequestPacer::acquire(int requests) {
  std::unique_lock lock(mutex_);
  for (;;) {
    end_run_if_stopping(stop_requested_);
    const auto now = Clock::now();
    refill(now);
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
  if (settings_.quota > 0) tokens_ -= requests;
  ++in_flight_;
  return Permit(*this);
}

int RequestPacer::largest_batch() const {
  return settings_.quota > 0 ? static_cast<int>(capacity_) : std::numeric_limits<int>::max();
}

void RequestPacer::release() {
  {
    std::lock_guard lock(mutex_);
    --in_flight_;
  }
  changed_.notify_one();
}

void RequestPacer::refused(std::optional<std::chrono::seconds> retry_after) {
  {
    std::lock_guard lock(mutex_);
    ++refusals_in_a_row_;
    const milliseconds wait = retry_after ? milliseconds(*retry_after) : backoff();
    held_until_ = std::max(held_until_, Clock::now() + wait);
    // Google's window is full: what the bucket saved up would only be refused too.
    tokens_ = std::min(tokens_, 0.0);
  }
  changed_.notify_all();
}

void RequestPacer::accepted() {
  std::lock_guard lock(mutex_);
  refusals_in_a_row_ = 0;
}

void RequestPacer::refill(Clock::time_point now) {
  if (settings_.quota <= 0) return;
  const double elapsed_ms = std::chrono::duration<double, std::milli>(now - refilled_at_).count();
  tokens_ = std::min(capacity_, tokens_ + elapsed_ms * refill_per_ms_);
  refilled_at_ = now;
}

RequestPacer::Clock::time_point RequestPacer::next_send(Clock::time_point now,
                                                        int requests) const {
  Clock::time_point at = std::max(now, held_until_);
  if (settings_.quota > 0 && tokens_ < requests) {
    const double missing_ms = (requests - tokens_) / refill_per_ms_;
    at = std::max(at, now + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double, std::milli>(missing_ms)));
  }
  return at;
}

// REQUIRES: mutex_ held.
milliseconds RequestPacer::backoff() {
  const int doublings = std::min(refusals_in_a_row_ - 1, 30);
  const auto exponential = settings_.first_backoff * (std::int64_t{1} << doublings);
  std::uniform_int_distribution<std::int64_t> extra(0, settings_.first_backoff.count());
  return std::min(exponential + milliseconds(extra(jitter_)), settings_.max_backoff);
}

}  // namespace tavrin
