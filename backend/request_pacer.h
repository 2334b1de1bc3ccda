// The pace of one Google account's requests. Google counts every request of a user against a
// quota per sliding minute (600 by default) and refuses those over it with 403
// userRateLimitExceeded/rateLimitExceeded or 429. Every request of the account, from every job and
// thread, passes one pacer, which
//   1. spreads them so that no window ever holds more than the quota: a token bucket whose burst
//      plus one window's refill stays a little below the quota, the margin absorbing the jitter
//      between our sending and Google's counting;
//   2. bounds how many are in flight at once;
//   3. holds back every sender of the account after a refusal, for the Retry-After Google gave or
//      else a truncated exponential backoff with jitter (first_backoff·2ⁿ plus up to first_backoff
//      at random, at most max_backoff), so that one refusal slows the whole account.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>

#include "sync_result.h"

namespace tavrin {

struct PacerSettings {
  int quota = 600;  // requests Google allows per window and user; 0: unpaced
  std::chrono::milliseconds window{std::chrono::minutes(1)};
  int max_in_flight = 4;
  std::chrono::milliseconds first_backoff{std::chrono::seconds(1)};
  std::chrono::milliseconds max_backoff{std::chrono::seconds(32)};
  // Refusals of one request in a row before it fails: at the cap, some ten minutes of trying.
  int max_refusals = 20;
};

// The quota from TAVRIN_GOOGLE_QUOTA when it holds a number, else Google's default; its window
// from TAVRIN_GOOGLE_QUOTA_WINDOW_MS when that holds a positive number, else Google's minute.
PacerSettings pacer_settings_from_environment();

class RequestPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // `stop_requested` ends a wait with SyncStopped: a backoff may last longer than the service
  // has to stop.
  explicit RequestPacer(PacerSettings settings = {}, StopRequested stop_requested = {});
  RequestPacer(const RequestPacer&) = delete;
  RequestPacer& operator=(const RequestPacer&) = delete;

  // One request's place among those in flight; given back when it goes.
  class Permit {
   public:
    explicit Permit(RequestPacer& pacer) : pacer_(&pacer) {}
    Permit(Permit&& other) noexcept : pacer_(other.pacer_) { other.pacer_ = nullptr; }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    Permit& operator=(Permit&&) = delete;
    ~Permit();

   private:
    RequestPacer* pacer_;
  };

  // Waits until `requests` may be sent together on one connection (a batch, which Google counts
  // as that many): a place in flight, as many tokens, no backoff running.
  // REQUIRES: 1 <= requests <= largest_batch().
  Permit acquire(int requests = 1);
  // The most requests acquire() lets go at once: a full bucket.
  int largest_batch() const;
  // Google refused a request for the quota: every sender waits before its next one.
  void refused(std::optional<std::chrono::seconds> retry_after);
  // Google carried a request out: the next refusal starts the backoff afresh.
  void accepted();

  const PacerSettings& settings() const { return settings_; }

 private:
  void release();
  // REQUIRES: mutex_ held. Adds the tokens earned since the last refill.
  void refill(Clock::time_point now);
  // REQUIRES: mutex_ held. When `requests` may go next, given the tokens and the backoff.
  Clock::time_point next_send(Clock::time_point now, int requests) const;
  std::chrono::milliseconds backoff();

  const PacerSettings settings_;
  const StopRequested stop_requested_;
  const double capacity_;       // tokens in a full bucket: the burst allowed
  const double refill_per_ms_;  // tokens earned per millisecond

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  double tokens_;
  Clock::time_point refilled_at_;
  Clock::time_point held_until_;  // no request goes before it: a backoff
  int in_flight_ = 0;
  int refusals_in_a_row_ = 0;
  std::mt19937 jitter_;
};

}  // namespace tavrin
