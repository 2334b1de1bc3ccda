// ApiState: the backend service's shared state. It owns the sync lock that lets one sync touch
// Outlook and Google at a time, runs one job (run_sync_pair), runs the background scheduler that
// starts jobs on their interval, and runs the background Google sign-in ("connect job").
//
// Locks, always taken in this order:
//   1. sync_mutex_    held for a whole sync run, a calendar refresh, a hide that removes a Google
//                     copy, a reset or delete of a job, and briefly by the connect job. HTTP
//                     callers never wait for it (they are refused with 409); the scheduler and the
//                     connect job wait.
//   2. connect_mutex_ guards the connect job's members.
//
// Connect job:
//   idle | complete | error --start (new account)------> running   (target null)
//   idle | complete | error --start (reconnect of A)---> running   (target A; A's jobs protected)
//   running --start, same target--> running (nothing happens); --another target--> 409
//   running --sign-in succeeds--> complete (account stored);  --fails--> error (text stored)
// While running with target A, every run of a job of A is refused. A job's reconnect protection is
// cleared only by a later run of that job without errors; until then its runs delete nothing that
// disappeared from Outlook.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "config_store.h"
#include "google_accounts.h"
#include "google_drift.h"
#include "platform/stop_signals.h"
#include "sync_preview.h"
#include "sync_result.h"

namespace tavrin {

class ActivityLog;
class OutlookCalendar;
class OutlookReadRound;
struct OutlookWindowRequest;
class SyncDB;
namespace native_sync {
class SnapshotSource;
}

inline constexpr std::chrono::seconds SCHEDULER_POLL_SECONDS{5};
// The poll period plus one: a scheduler that is not running a job ends within it.
inline constexpr std::chrono::seconds SCHEDULER_STOP_WAIT =
    SCHEDULER_POLL_SECONDS + std::chrono::seconds(1);
static_assert(SCHEDULER_STOP_WAIT <= SERVICE_STOP_BOUND);

// Runs the sync engine for one admitted job. The seam between the service state and the engine,
// so that the state's rules (locks, refusals, protection, scheduling) are tested with a scripted
// engine. Called with the sync lock held, from one thread at a time.
class SyncRunner {
 public:
  virtual ~SyncRunner() = default;
  // One run of `pair` with `delete_removed` in place of the job's own switch; a run of a scheduler
  // pass reads Outlook through the pass's `shared_reads`, any other run (null) for itself.
  // Failures of single events are part of the result; an error that stops the run (no Google
  // client, an unreadable database) is thrown.
  virtual SyncResult run(const SyncPair& pair, bool delete_removed,
                         OutlookReadRound* shared_reads) = 0;
  // What run(pair, delete_removed) would do now, writing nothing; a failure to read or plan is
  // thrown.
  virtual SyncPreview preview(const SyncPair& pair, bool delete_removed) = 0;
  // Checks the job's copies in Google and records what became of them; reads Google only.
  virtual DriftReport check_copies(const SyncPair& pair) = 0;
};

// The real runner: the job's Google client from the account manager, and a SyncEngine over it
// that reads classic Outlook through `outlook` and New Outlook through `snapshots`.
class EngineSyncRunner final : public SyncRunner {
 public:
  // `stop_requested` ends a run early once the service is stopping.
  EngineSyncRunner(GoogleAccountManager& accounts, SyncDB& db, OutlookCalendar& outlook,
                   native_sync::SnapshotSource& snapshots,
                   std::function<void(const std::string&)> log, StopRequested stop_requested);
  SyncResult run(const SyncPair& pair, bool delete_removed,
                 OutlookReadRound* shared_reads) override;
  SyncPreview preview(const SyncPair& pair, bool delete_removed) override;
  DriftReport check_copies(const SyncPair& pair) override;

 private:
  GoogleAccountManager& accounts_;
  SyncDB& db_;
  OutlookCalendar& outlook_;
  native_sync::SnapshotSource& snapshots_;
  std::function<void(const std::string&)> log_;
  StopRequested stop_requested_;
};

// The answer of a sync run.
struct SyncRunResult {
  SyncResult result;
  std::optional<SyncPair> pair;  // the job after last_sync was set; none if it vanished meanwhile
  std::int64_t tracked_count = 0;
};
nlohmann::ordered_json to_json(const SyncRunResult& run);

// An account record of the API: the manager's record and the number of jobs that use the account.
struct AccountWithJobs {
  GoogleAccountRecord account;
  std::int64_t job_count = 0;
};
nlohmann::ordered_json to_json(const AccountWithJobs& account);

struct ConnectSnapshot {
  std::string status = "idle";  // "idle", "running", "complete" or "error"
  std::optional<AccountWithJobs> account;
  std::optional<std::string> error;
  std::optional<std::string> target_account_id;  // lower case; null for a new account
};
nlohmann::ordered_json to_json(const ConnectSnapshot& snapshot);

// What the scheduler remembers of a job between passes.
struct ScheduleEntry {
  // enabled, sync_interval, outlook_calendar_id, google_calendar_id, google_account_id, last_sync
  using Fingerprint =
      std::tuple<bool, std::int64_t, std::optional<std::int64_t>, std::optional<std::string>,
                 std::optional<std::string>, std::optional<std::string>>;
  Fingerprint fingerprint;
  std::chrono::system_clock::time_point due;
};
using Schedule = std::map<std::string, ScheduleEntry>;  // by job id

ScheduleEntry::Fingerprint schedule_fingerprint(const SyncPair& pair);

// When a job is next due: `sync_interval` minutes (at least 1) after its last_sync read in the
// machine's zone, but not before `now`; `now` plus the interval when last_sync is missing or does
// not read in LAST_SYNC_FORMAT.
std::chrono::system_clock::time_point next_scheduled_run(const SyncPair& pair,
                                                         std::chrono::system_clock::time_point now);

// True when the job has both calendars (an Outlook id of 0 and an empty Google id count as none).
bool has_both_calendars(const SyncPair& pair);

// The Outlook window a run of the job reads.
OutlookWindowRequest outlook_window_request(const SyncPair& pair);

class ApiState {
 public:
  ApiState(ActivityLog& activity_log, ConfigStore& config, SyncDB& db,
           GoogleAccountManager& accounts, SyncRunner& runner);
  // Stops the scheduler; waits for a sign-in worker, so no sign-in may be running (see
  // has_abandoned_work).
  ~ApiState();
  ApiState(const ApiState&) = delete;
  ApiState& operator=(const ApiState&) = delete;

  void log(const std::string& message);
  void log_error(const std::string& message, const std::exception* error = nullptr);
  // After a sync run or a calendar refresh: its working set is not needed until the next one,
  // perhaps on another thread, so this thread's database cache and the freed heap go back.
  void release_working_memory();

  ActivityLog& activity_log() { return activity_log_; }
  ConfigStore& config() { return config_; }
  SyncDB& db() { return db_; }
  GoogleAccountManager& accounts() { return accounts_; }

  // The sync lock without waiting: an owning lock, or an empty one when a sync holds it.
  std::unique_lock<std::mutex> try_lock_sync();

  // One run of a job. Refusals (AppError): 409 "Another sync is already running" (only when not
  // waiting), 404 "Sync pair not found", 400 sync_pair_problem's sentence, 409 "This account is
  // reconnecting. Sync will resume after sign-in.", 400 "Sync pair is missing calendars", 400
  // "Sync pair is missing a Google account", 409 "Google account <id> needs to be reconnected: …"
  // when Google refused the account's sign-in.
  // An error that escapes the engine leaves last_sync unchanged and reaches the caller.
  SyncRunResult run_sync_pair(const std::string& pair_id, bool wait_for_lock = false);

  // "Delete them": approves the job's held deletions and runs the job at once, which deletes
  // those whose events are still absent. 409 as run_sync_pair; 404 "This job has no held
  // deletions." when nothing is held.
  SyncRunResult apply_held_deletions(const std::string& pair_id);

  // What a run of the job would do now; writes nothing to Google, the database or the
  // configuration. Refusals as run_sync_pair without waiting.
  SyncPreview preview_sync_pair(const std::string& pair_id);
  // The first run of `pair`, a job as a save would store it but not saved. Refusals as
  // run_sync_pair without waiting, but for the lookup of the job.
  SyncPreview preview_new_pair(const SyncPair& pair);

  // Checks the job's copies in Google (verify). Refusals as run_sync_pair without waiting.
  DriftReport check_sync_pair(const std::string& pair_id);
  // "Repair": hands the copies the last check found drifted to a run started at once, which
  // writes them again besides its usual work. Refusals as run_sync_pair without waiting.
  SyncRunResult repair_sync_pair(const std::string& pair_id);

  // One scheduler pass with one current time; `schedule` is kept by the caller between passes.
  void run_scheduler_iteration(Schedule& schedule,
                               std::optional<std::chrono::system_clock::time_point> now = {});
  void start_scheduler();
  // Returns once the scheduler thread has ended, or after SCHEDULER_STOP_WAIT with the thread
  // (still running a job) abandoned.
  void stop_scheduler();

  ConnectSnapshot google_connect_snapshot();
  // Starts a sign-in in the background (a reconnect of `account_id` when given), or joins the
  // running one for the same account. 409 "Another Google sign-in is already in progress." when
  // one for another account runs.
  ConnectSnapshot start_google_connect(std::optional<std::string> account_id = std::nullopt);

  // The number of jobs whose account id is `account_id`.
  std::int64_t job_count(const std::string& account_id);

  // True while a thread still works on this state: an abandoned scheduler thread that has not
  // ended, or a sign-in that has not ended. The process must then end without destroying the state:
  // what those threads write is crash-safe (atomic files, SQLite transactions).
  bool has_abandoned_work();

 private:
  // Steps 2 to 5 of a run: the job as it will run, or a refusal. REQUIRES: sync_mutex_ held.
  SyncPair admit_pair(const std::string& pair_id);
  // The checks of admit_pair on a job record, whose missing account is looked up but not stored.
  SyncPair admissible_pair(SyncPair pair);
  SyncPreview preview_admitted(const SyncPair& pair);
  // Steps 6 to 12, reading Outlook through `shared_reads` when given. REQUIRES: sync_mutex_ held.
  SyncRunResult run_admitted_pair(const SyncPair& pair, OutlookReadRound* shared_reads = nullptr);
  void run_scheduled_job(const SyncPair& pair, std::chrono::system_clock::time_point now,
                         OutlookReadRound& shared_reads);
  // The background check of a job's copies, at most once per DRIFT_CHECK_PERIOD. REQUIRES:
  // sync_mutex_ held.
  void check_copies_when_due(const SyncPair& pair, std::chrono::system_clock::time_point now);
  void scheduler_loop();
  void sign_in_worker(std::optional<std::string> account_id);
  ConnectSnapshot snapshot_locked() const;  // REQUIRES: connect_mutex_ held

  ActivityLog& activity_log_;
  ConfigStore& config_;
  SyncDB& db_;
  GoogleAccountManager& accounts_;
  SyncRunner& runner_;

  std::mutex sync_mutex_;  // the sync lock; see the lock order above

  mutable std::mutex connect_mutex_;  // guards the four members below and connect_worker_
  ConnectSnapshot connect_;
  std::thread connect_worker_;

  std::mutex scheduler_mutex_;  // guards the members below
  std::condition_variable scheduler_changed_;
  bool scheduler_stop_ = false;
  bool scheduler_running_ = false;  // the thread has not yet left scheduler_loop
  std::thread scheduler_thread_;
  bool scheduler_abandoned_ = false;
};

}  // namespace tavrin
