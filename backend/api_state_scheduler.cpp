// ApiState's background scheduler: the due-time rule, one pass over the jobs, and the thread
// "tavrin-sync-scheduler" that runs a pass every SCHEDULER_POLL_SECONDS until it is stopped.
#include <algorithm>
#include <set>
#include <sstream>
#include <vector>

#include <date/tz.h>

#include "api_state.h"
#include "log_utils.h"
#include "outlook_read_round.h"
#include "platform/thread_name.h"
#include "platform/time_zone.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

using Clock = std::chrono::system_clock;

// At least one minute, and at most what the clock can count: a hand-edited interval of millions
// of minutes must not wrap round.
Clock::duration interval_of(const SyncPair& pair) {
  constexpr auto most = std::chrono::duration_cast<std::chrono::minutes>(Clock::duration::max());
  return std::chrono::minutes(std::clamp<std::int64_t>(pair.sync_interval, 1, most.count()));
}

// `start` put off by `span`. Past the clock's end it stays at the end, where it is never due,
// instead of wrapping round into the past, where it would be due at every pass.
Clock::time_point later_by(Clock::time_point start, Clock::duration span) {
  return start > Clock::time_point::max() - span ? Clock::time_point::max() : start + span;
}

bool within_clock_range(date::sys_seconds instant) {
  using std::chrono::seconds;
  return instant >= std::chrono::ceil<seconds>(Clock::time_point::min()) &&
         instant <= std::chrono::floor<seconds>(Clock::time_point::max());
}

// last_sync as an instant, read as local time in the machine's zone, the zone it was written in;
// nothing when it does not read or names a year the clock cannot count. A wall time skipped or
// repeated by a clock change takes its earlier reading.
std::optional<Clock::time_point> read_last_sync(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::istringstream stream(*text);
  date::local_seconds local;
  stream >> date::parse(LAST_SYNC_FORMAT, local);
  if (stream.fail()) return std::nullopt;
  // Nothing may follow the minute and the AM/PM marker.
  if (stream.peek() != std::char_traits<char>::eof()) return std::nullopt;
  const date::sys_seconds instant = local_time_zone().to_sys(local, date::choose::earliest);
  if (!within_clock_range(instant)) return std::nullopt;
  return instant;
}

// A job that cannot be used because of what its file says is scheduled all the same, so that its
// runs report why instead of it falling silent.
bool is_eligible(const SyncPair& pair) {
  return pair.enabled && pair.sync_interval > 0 &&
         (has_both_calendars(pair) || sync_pair_problem(pair));
}

// The windows the due jobs will read; a job that cannot run reads nothing.
std::vector<OutlookWindowRequest> window_requests(const std::vector<SyncPair>& due) {
  std::vector<OutlookWindowRequest> requests;
  for (const SyncPair& pair : due) {
    if (has_both_calendars(pair) && !sync_pair_problem(pair)) {
      requests.push_back(outlook_window_request(pair));
    }
  }
  return requests;
}

}  // namespace

ScheduleEntry::Fingerprint schedule_fingerprint(const SyncPair& pair) {
  return {
      pair.enabled,           pair.sync_interval, pair.outlook_calendar_id, pair.google_calendar_id,
      pair.google_account_id, pair.last_sync};
}

Clock::time_point next_scheduled_run(const SyncPair& pair, Clock::time_point now) {
  const auto interval = interval_of(pair);
  if (const auto last_sync = read_last_sync(pair.last_sync)) {
    return std::max(now, later_by(*last_sync, interval));
  }
  return later_by(now, interval);
}

void ApiState::run_scheduler_iteration(Schedule& schedule,
                                       std::optional<Clock::time_point> now_given) {
  const Clock::time_point now = now_given.value_or(Clock::now());
  std::set<std::string> eligible;
  std::vector<SyncPair> due;
  for (const SyncPair& pair : config_.list_pairs()) {
    if (!is_eligible(pair)) {
      schedule.erase(pair.id);
      continue;
    }
    eligible.insert(pair.id);
    const auto fingerprint = schedule_fingerprint(pair);
    auto entry = schedule.find(pair.id);
    if (entry == schedule.end() || entry->second.fingerprint != fingerprint) {
      entry =
          schedule
              .insert_or_assign(pair.id, ScheduleEntry{fingerprint, next_scheduled_run(pair, now)})
              .first;
    }
    if (now < entry->second.due) continue;
    // Due again one interval later, whatever this run does: a failing job is not retried every
    // pass.
    entry->second.due = later_by(now, interval_of(pair));
    due.push_back(pair);
  }
  OutlookReadRound shared_reads(window_requests(due), now);
  for (const SyncPair& pair : due) {
    log("Scheduled sync due for pair " + pair.id);
    run_scheduled_job(pair, now, shared_reads);
  }
  std::erase_if(schedule, [&](const auto& entry) { return !eligible.contains(entry.first); });
}

void ApiState::run_scheduled_job(const SyncPair& pair, Clock::time_point now,
                                 OutlookReadRound& shared_reads) {
  try {
    std::unique_lock lock(sync_mutex_);
    SyncPair admitted;
    try {
      admitted = admit_pair(pair.id);
    } catch (const AppError& refusal) {
      if (refusal.http_status() == 500) throw;
      log("Scheduled sync skipped for pair " + pair.id + ": " + refusal.what());
      return;
    }
    run_admitted_pair(admitted, &shared_reads);
    check_copies_when_due(admitted, now);
  } catch (const std::exception& error) {
    log_error("Scheduled sync failed for pair " + pair.id, &error);
  }
}

// After the job's run, with the run's client and pacing: its requests queue behind the account's
// other Google requests like any run's.
void ApiState::check_copies_when_due(const SyncPair& pair, Clock::time_point now) {
  if (!drift_check_due(db_, pair.id, now)) return;
  try {
    const DriftReport report = runner_.check_copies(pair);
    log("Checked the Google copies of pair " + pair.id + ": " + drift_report_text(report));
  } catch (const std::exception& error) {
    log_error("Checking the Google copies of pair " + pair.id + " failed", &error);
  }
}

void ApiState::scheduler_loop() {
  name_current_thread("tavrin-sync-scheduler");
  log("Background sync scheduler started");
  Schedule schedule;
  std::unique_lock lock(scheduler_mutex_);
  while (!scheduler_stop_) {
    lock.unlock();
    try {
      run_scheduler_iteration(schedule);
    } catch (const std::exception& error) {
      log_error("Background scheduler iteration failed", &error);
    }
    lock.lock();
    scheduler_changed_.wait_for(lock, SCHEDULER_POLL_SECONDS, [this] { return scheduler_stop_; });
  }
  lock.unlock();
  log("Background sync scheduler stopped");
  lock.lock();
  scheduler_running_ = false;
  // Notified under the lock: once the stopper sees the flag it may destroy this state.
  scheduler_changed_.notify_all();
}

void ApiState::start_scheduler() {
  std::lock_guard lock(scheduler_mutex_);
  if (scheduler_running_) return;
  if (scheduler_thread_.joinable()) scheduler_thread_.join();
  scheduler_stop_ = false;
  scheduler_running_ = true;
  scheduler_thread_ = std::thread([this] { scheduler_loop(); });
}

void ApiState::stop_scheduler() {
  std::unique_lock lock(scheduler_mutex_);
  if (!scheduler_thread_.joinable()) return;
  scheduler_stop_ = true;
  scheduler_changed_.notify_all();
  if (scheduler_changed_.wait_for(lock, SCHEDULER_STOP_WAIT,
                                  [this] { return !scheduler_running_; })) {
    lock.unlock();
    scheduler_thread_.join();
    return;
  }
  // A job still runs. Its writes are crash-safe, so the process may end under it; the thread is
  // let go and the owner must not destroy this state (has_abandoned_work).
  scheduler_thread_.detach();
  scheduler_abandoned_ = true;
  lock.unlock();
  log("Background sync scheduler did not stop within " +
      std::to_string(SCHEDULER_STOP_WAIT.count()) + " seconds; its running sync is abandoned");
}

bool ApiState::has_abandoned_work() {
  {
    std::lock_guard lock(scheduler_mutex_);
    if (scheduler_abandoned_ && scheduler_running_) return true;
  }
  std::lock_guard lock(connect_mutex_);
  return connect_.status == "running";
}

}  // namespace tavrin
