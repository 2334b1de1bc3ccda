// The pace of one Google account's requests. Google counts every request of a user against a
// quota per sliding window (600 a minute by default) and refuses those over it with 403
// userRateLimitExceeded/rateLimitExceeded or 429. Every request of the account, from every job and
// thread, passes one pacer, which
//   1. paces them by Google's window itself. Each request holds a place from its sending until
//      one window after its answer arrived, and no more places than the quota less 2% are ever
//      held. Google counts a request at some moment between our sending and its answer: when it
//      counts one in a window (t − window, t], that request was sent by t and answered after
//      t − window, so it still held its place at t. No window Google sees thus holds more requests
//      than the places held at its end. All the places of a window go at once, and the next
//      when the earliest answer still holding a place is one window old. The 2% absorb what the
//      pacer cannot see: Google's clock measuring a window a little longer than ours, a request
//      Google counts after we gave up waiting for its answer, or that the transport sent twice;
//   2. bounds how many are in flight at once;
//   3. holds back every sender of the account after a refusal, for the Retry-After Google gave or
//      else a truncated exponential backoff with jitter (first_backoff·2ⁿ plus up to first_backoff
//      at random, at most max_backoff), so that one refusal slows the whole account. Google's
//      window then holds requests the pacer did not send (another computer of the user's, a
//      lower quota): the places it thought free are taken, and given back evenly over one window
//      as those requests leave Google's window.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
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

  // The places of one request (or batch) in flight; given back when its answer arrived, or when
  // the sender gave up waiting for it.
  class Permit {
   public:
    Permit(RequestPacer& pacer, int requests) : pacer_(&pacer), requests_(requests) {}
    Permit(Permit&& other) noexcept : pacer_(other.pacer_), requests_(other.requests_) {
      other.pacer_ = nullptr;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    Permit& operator=(Permit&&) = delete;
    ~Permit();

   private:
    RequestPacer* pacer_;
    int requests_;
  };

  // Waits until `requests` may be sent together on one connection (a batch, which Google counts
  // as that many): a place in flight, as many places in the window, no backoff running.
  // REQUIRES: 1 <= requests <= largest_batch().
  Permit acquire(int requests = 1);
  // The most requests acquire() lets go at once: every place of the window.
  int largest_batch() const;
  // Google refused a request for the quota: every sender waits before its next one.
  void refused(std::optional<std::chrono::seconds> retry_after);
  // Google carried a request out: the next refusal starts the backoff afresh.
  void accepted();

  const PacerSettings& settings() const { return settings_; }

 private:
  void release(int requests);
  // REQUIRES: mutex_ held. Gives back the places whose window has passed.
  void free_places(Clock::time_point now);
  // REQUIRES: mutex_ held. When `requests` may go next, given the places and the backoff; max()
  // when only an answer still to come can free enough places.
  Clock::time_point next_send(Clock::time_point now, int requests) const;
  // REQUIRES: mutex_ held. Every place free now is taken, and given back evenly over one window.
  void take_free_places(Clock::time_point now);
  std::chrono::milliseconds backoff();

  const PacerSettings settings_;
  const StopRequested stop_requested_;
  const int places_;  // places in the window: the quota less the margin

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  int held_ = 0;  // places held: by requests in flight and by those in freed_at_
  std::map<Clock::time_point, int> freed_at_;  // places held until a moment, by that moment
  Clock::time_point held_until_;               // no request goes before it: a backoff
  int in_flight_ = 0;
  int refusals_in_a_row_ = 0;
  std::mt19937 jitter_;
};

}  // namespace tavrin
