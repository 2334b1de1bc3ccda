// ApiState: construction, logging, the sync lock and one sync run. The scheduler and the connect
// job live in api_state_scheduler.cpp and api_state_connect.cpp.
#include "api_state.h"

#include <nlohmann/json.hpp>

#include "log_utils.h"
#include "paths.h"
#include "platform/memory_release.h"
#include "sync_db.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

using Json = nlohmann::ordered_json;

// Parentheses, not braces: with this library braces may wrap the array in a second one. An empty
// vector becomes [], not null.
Json text_list(const std::vector<std::string>& texts) { return Json(texts); }

}  // namespace

Json to_json(const SyncRunResult& run) {
  const SyncResult& result = run.result;
  return Json{{"summary", result.summary()},
              {"created", result.created},
              {"updated", result.updated},
              {"deleted", result.deleted},
              {"skipped", result.skipped},
              {"held_deletions", result.held},
              {"errors", text_list(result.errors)},
              {"warnings", text_list(result.warnings)},
              {"created_titles", text_list(result.created_titles)},
              {"updated_titles", text_list(result.updated_titles)},
              {"deleted_titles", text_list(result.deleted_titles)},
              {"pair", run.pair ? sync_pair_to_json(*run.pair) : Json(nullptr)},
              {"tracked_count", run.tracked_count}};
}

Json to_json(const AccountWithJobs& account) {
  Json record = to_json(account.account);
  record["job_count"] = account.job_count;
  return record;
}

Json to_json(const ConnectSnapshot& snapshot) {
  // Both branches are spelled as Json because a conditional needs one common type. A missing text
  // keeps its key and is sent as null.
  const auto optional_text = [](const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
  };
  return Json{{"status", snapshot.status},
              {"account", snapshot.account ? to_json(*snapshot.account) : Json(nullptr)},
              {"error", optional_text(snapshot.error)},
              {"target_account_id", optional_text(snapshot.target_account_id)}};
}

bool has_both_calendars(const SyncPair& pair) {
  // Once this holds, google_calendar_id can be dereferenced; admissible_pair relies on that for
  // its account lookup.
  return pair.outlook_calendar_id.value_or(0) != 0 && !pair.google_calendar_id.value_or("").empty();
}

ApiState::ApiState(ActivityLog& activity_log, ConfigStore& config, SyncDB& db,
                   GoogleAccountManager& accounts, SyncRunner& runner)
    : activity_log_(activity_log), config_(config), db_(db), accounts_(accounts), runner_(runner) {
  log("Backend initialized. Log file: " + get_log_path().string());
}

ApiState::~ApiState() {
  stop_scheduler();
  std::thread worker;
  {
    // The worker is moved out under the lock but joined after it is released: sign_in_worker takes
    // connect_mutex_ to publish its outcome, so joining with the mutex held would deadlock.
    std::lock_guard lock(connect_mutex_);
    worker = std::move(connect_worker_);
  }
  // Not joinable when no sign-in was ever started. A thread object destroyed while still joinable
  // would terminate the process.
  if (worker.joinable()) worker.join();
}

void ApiState::log(const std::string& message) { activity_log_.log(message); }

void ApiState::log_error(const std::string& message, const std::exception* error) {
  activity_log_.log_error(message, error);
}

void ApiState::release_working_memory() {
  // The database goes first, so that heap memory it frees can be part of what the second call
  // hands back.
  db_.release_memory();
  release_free_memory();
}

std::unique_lock<std::mutex> ApiState::try_lock_sync() {
  // The caller must test owns_lock() and keep the returned object for as long as it needs the
  // exclusion. A thread that already holds sync_mutex_ must not call this, since the mutex is not
  // recursive.
  return std::unique_lock(sync_mutex_, std::try_to_lock);
}

std::int64_t ApiState::job_count(const std::string& account_id) {
  std::int64_t count = 0;
  for (const SyncPair& pair : config_.list_pairs()) {
    // A job without an account matches no id, not even an empty one. The comparison is
    // case-sensitive, and disabled jobs count too.
    if (pair.google_account_id == account_id) ++count;
  }
  return count;
}

SyncRunResult ApiState::run_sync_pair(const std::string& pair_id, bool wait_for_lock) {
  // Constructed unlocked so that the flag decides between waiting and refusing. The lock then
  // covers both admission and run, since it is released only after the return value is built.
  std::unique_lock lock(sync_mutex_, std::defer_lock);
  if (wait_for_lock) {
    lock.lock();
  } else if (!lock.try_lock()) {
    throw AppError::conflict("Another sync is already running");
  }
  return run_admitted_pair(admit_pair(pair_id));
}

SyncRunResult ApiState::apply_held_deletions(const std::string& pair_id) {
  std::unique_lock lock(sync_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) throw AppError::conflict("Another sync is already running");
  // Admission comes before the approval, so a refused job keeps its deletions in the held state.
  const SyncPair pair = admit_pair(pair_id);
  if (db_.change_held_state(pair_id, HeldState::held, HeldState::approved) == 0) {
    throw AppError::not_found("This job has no held deletions.");
  }
  log("Held deletions approved for pair " + pair_id);
  return run_admitted_pair(pair);
}

DriftReport ApiState::check_sync_pair(const std::string& pair_id) {
  std::unique_lock lock(sync_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) throw AppError::conflict("Another sync is already running");
  const std::optional<SyncPair> pair = config_.get_pair(pair_id);
  if (!pair) throw AppError::not_found("Sync pair not found");
  // Uses admissible_pair rather than admit_pair: an account found by lookup serves this check but
  // is not written to the configuration.
  const DriftReport report = runner_.check_copies(admissible_pair(*pair));
  log("Checked the Google copies of pair " + pair_id + ": " + drift_report_text(report));
  return report;
}

SyncRunResult ApiState::repair_sync_pair(const std::string& pair_id) {
  std::unique_lock lock(sync_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) throw AppError::conflict("Another sync is already running");
  const SyncPair pair = admit_pair(pair_id);
  // prepare_repair does its work inside this log expression and returns the number logged, so the
  // line cannot be dropped as mere logging. It must stay between admission and the run that
  // rewrites the copies.
  log("Repairing " + std::to_string(prepare_repair(db_, pair)) + " Google copies of pair " +
      pair_id);
  return run_admitted_pair(pair);
}

SyncPair ApiState::admit_pair(const std::string& pair_id) {
  const std::optional<SyncPair> stored = config_.get_pair(pair_id);
  if (!stored) throw AppError::not_found("Sync pair not found");
  const SyncPair pair = admissible_pair(*stored);
  // The account found for the calendar is kept, so that the job's card names it.
  return stored->google_account_id ? pair : config_.upsert_pair(pair);
}

SyncPair ApiState::admissible_pair(SyncPair pair) {
  if (const auto problem = sync_pair_problem(pair)) throw AppError::bad_request(*problem);
  {
    // The mutex is needed only for the comparison. Callers hold sync_mutex_, which
    // start_google_connect also takes, so no new sign-in can begin between this check and the end
    // of their work.
    std::lock_guard connect_lock(connect_mutex_);
    // A job without an account matches the sign-in of a new account, whose target is null too.
    if (connect_.status == "running" && pair.google_account_id == connect_.target_account_id) {
      throw AppError::conflict("This account is reconnecting. Sync will resume after sign-in.");
    }
  }
  if (!has_both_calendars(pair)) throw AppError::bad_request("Sync pair is missing calendars");
  if (!pair.google_account_id) {
    pair.google_account_id = accounts_.find_account_for_calendar(*pair.google_calendar_id);
    if (!pair.google_account_id) {
      throw AppError::bad_request("Sync pair is missing a Google account");
    }
  }
  // Comes after the lookup, so that an account found a moment ago is tested as well.
  if (accounts_.access_revoked(*pair.google_account_id)) {
    throw AppError::conflict("Google account " + *pair.google_account_id +
                             " needs to be reconnected: Google no longer accepts its sign-in. "
                             "Its jobs sync again once you reconnect it.");
  }
  return pair;
}

SyncPreview ApiState::preview_sync_pair(const std::string& pair_id) {
  std::unique_lock lock(sync_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) throw AppError::conflict("Another sync is already running");
  const std::optional<SyncPair> pair = config_.get_pair(pair_id);
  if (!pair) throw AppError::not_found("Sync pair not found");
  return preview_admitted(admissible_pair(*pair));
}

SyncPreview ApiState::preview_new_pair(const SyncPair& pair) {
  std::unique_lock lock(sync_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) throw AppError::conflict("Another sync is already running");
  // The record is used as passed, with no lookup by id, because the job is not in the
  // configuration yet.
  return preview_admitted(admissible_pair(pair));
}

SyncPreview ApiState::preview_admitted(const SyncPair& pair) {
  log("Previewing sync for pair " + pair.id);
  // Must stay the same rule as in run_admitted_pair, or the preview would announce deletions that
  // the run does not make.
  SyncPreview preview = runner_.preview(pair, pair.delete_removed && !pair.preserve_next_sync());
  release_working_memory();
  return preview;
}

SyncRunResult ApiState::run_admitted_pair(const SyncPair& pair, OutlookReadRound* shared_reads) {
  log("Starting sync for pair " + pair.id);
  // Taken from the job as admitted, before mark_synced can clear the protection. With
  // delete_removed on and protection set, the runner receives false; the job's own switch is
  // untouched, so deletions resume once the protection is cleared.
  const bool protected_run = pair.preserve_next_sync();
  if (protected_run) log("First sync after reconnecting: preserving all existing Google events.");
  SyncRunResult run;
  // A failed run may have met a token that stopped working: the next account listing asks Google
  // again instead of showing the account as connected for up to a minute.
  const std::string account = pair.google_account_id.value_or("");
  try {
    run.result = runner_.run(pair, pair.delete_removed && !protected_run, shared_reads);
  } catch (...) {
    // Rethrowing skips mark_synced below, so both last_sync and the reconnect protection stay as
    // they were.
    accounts_.recheck_account(account);
    throw;
  }
  // A run can also return normally with errors, for example when copies could not be moved to a
  // new calendar. Unlike a thrown error, such a run still reaches mark_synced, but with false, so
  // the protection remains.
  if (!run.result.errors.empty()) accounts_.recheck_account(account);
  release_working_memory();
  // The protection stays until a run gets through without errors: a failed read or write may
  // have hidden an event that is still in Outlook.
  run.pair = config_.mark_synced(pair.id, /*clear_reconnect_protection=*/run.result.errors.empty());
  log("Completed sync for pair " + pair.id + ": " + run.result.summary());
  run.tracked_count = db_.get_synced_count(pair.id);
  return run;
}

}  // namespace tavrin
