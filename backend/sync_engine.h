// The sync engine: one run of one sync job. It reads the job's Outlook window and makes the
// job's Google calendar hold one copy of every Outlook event in it, then rebuilds the job's
// calendar view cache and reports what it did in a SyncResult.
//
// Classic ("legacy") Outlook jobs are compared here with their mappings by change marker; New
// Outlook jobs (negative calendar ids) go to the New Outlook planner, which compares Google's own
// state instead. Either way:
//   1. a mapping is written only after its Google write succeeded and removed only after the
//      copy is gone; every copy has an id derived from the job and its event, so a copy whose
//      insert answer or mapping was lost is adopted by the next insert, never made twice;
//   2. one event's failure is recorded in the result and the run goes on with the next one;
//   3. a failed Outlook read ends the run before Google is touched, so it never deletes; a series
//      whose rule cannot be read is one failure, and its copies stay.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "recurrence.h"
#include "sync_pair_id.h"
#include "sync_preview.h"
#include "sync_result.h"

namespace tavrin {

class GoogleCalendar;
class OutlookCalendar;
class OutlookReadRound;
enum class ActiveClient;
class SyncDB;
class KeyedEvents;
struct MappingsRead;
struct DeletionReview;
namespace native_sync {
class SnapshotSource;
struct Proposal;
}

// One job's run, as the job record gives it.
struct SyncRequest {
  std::int64_t outlook_calendar_id = 0;  // negative: a New Outlook calendar
  std::string google_calendar_id;
  int days_back = 7;
  int days_ahead = 30;
  bool include_recurring = true;
  // False keeps the Google copies of events that are gone from the window; hidden events are
  // removed from Google either way.
  bool delete_removed = true;
  bool copy_attendees = false;
  std::string pair_id{DEFAULT_PAIR_ID};
  std::int64_t deletion_guard_percent = 50;  // see deletion_guard.h
};

// One instance per run context; it keeps nothing between runs and takes no lock (the caller
// holds the service's sync lock). A run's Google writes may overlap on threads of their own, which
// touch only Google; the database, the log and the result stay on the calling thread. Every log text goes to `log_callback` (dropped without one) and
// every action to the sync log of the database.
class SyncEngine {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `outlook` detects the active client and reads classic Outlook; `snapshots` reads New Outlook
  // for the planner. `stop_requested` is asked before the run and before each Google write.
  SyncEngine(GoogleCalendar& google_cal, SyncDB& db, OutlookCalendar& outlook,
             native_sync::SnapshotSource& snapshots, LogFunction log_callback = {},
             Clock clock = {}, StopRequested stop_requested = {});
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Failures of single events (a series whose rule cannot be read among them) and of the Outlook
  // read are recorded in the result, and so is a stop of the service, which ends the run before
  // its next Google write. Raised instead: database errors outside the per-event steps (loading
  // the mappings or hidden ids, storing a log entry). A classic job of a scheduler pass takes its
  // window from `shared_reads`, the pass's reads of its calendar, where they cover it.
  SyncResult sync(const SyncRequest& request, OutlookReadRound* shared_reads = nullptr);

  // What sync(request) would do now, from the same planning step, without writing anything to
  // Google or the database. Throws AppError with the user's text when Outlook or Google cannot be
  // read or the job cannot be planned (the failures a run records instead).
  SyncPreview preview(const SyncRequest& request);

 private:
  struct LegacyPlan;
  struct LegacyRun;
  struct PlannedWrite;
  using ErrorMap = std::map<std::string, std::string>;  // Outlook id → the failure's text

  SyncResult sync_new_outlook(const SyncRequest& request, ActiveClient client);
  SyncResult sync_legacy(const SyncRequest& request, ActiveClient client,
                         OutlookReadRound* shared_reads);
  // Reads Outlook (through `shared_reads` when given) and decides every write of a classic run;
  // throws OutlookReadError.
  LegacyPlan plan_legacy(const SyncRequest& request, ActiveClient client,
                         OutlookReadRound* shared_reads);
  void preview_legacy(const LegacyPlan& plan, const std::string& pair_id, SyncPreview& preview);
  void preview_new_outlook(const native_sync::Proposal& proposal, SyncPreview& preview);
  // The start of an event the read no longer has, as the job's last snapshot saw it.
  std::optional<std::string> cached_start(const std::string& pair_id,
                                          const std::string& outlook_id);
  void remove_hidden(LegacyRun& run);
  void fail_unreadable_series(LegacyRun& run);
  void write_events(LegacyRun& run);
  void send_unit(const SyncRequest& request, std::span<PlannedWrite> writes) const;
  void send_creates(const SyncRequest& request, std::span<PlannedWrite> writes) const;
  void send_write(const SyncRequest& request, PlannedWrite& write) const;
  bool record_unit(LegacyRun& run, std::span<const PlannedWrite> writes);
  void record_write(LegacyRun& run, const PlannedWrite& write);
  void record_succeeded(LegacyRun& run);
  void delete_removed(LegacyRun& run);
  // The guard's decision on the mapped events the read no longer has.
  DeletionReview review_removed(const LegacyPlan& plan, const SyncRequest& request);
  // Counts the held deletions in the result, with the warning that asks the user to review them.
  void report_held(SyncResult& result, const DeletionReview& review);
  void snapshot_cache(const std::string& pair_id, const KeyedEvents& events, bool include_recurring,
                      const ErrorMap& errors, std::optional<MappingsRead> mappings);
  // Runs `writes` until they end or the service stops; a stop is recorded as the run's failure.
  void write_until_stopped(SyncResult& result, const std::function<void()>& writes);

  // Appends `message` to the result's errors, logs and stores it: the end of a run that could
  // not read Outlook, of the New Outlook path's failure, or of a run the service's stop cut short.
  void record_run_failure(SyncResult& result, const std::string& message,
                          const std::string& logged);
  void log(const std::string& text) const;

  GoogleCalendar& google_cal_;
  SyncDB& db_;
  OutlookCalendar& outlook_;
  native_sync::SnapshotSource& snapshots_;
  const LogFunction log_callback_;  // never empty
  const Clock clock_;
  const StopRequested stop_requested_;
};

}  // namespace tavrin
