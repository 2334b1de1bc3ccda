// ApiState's connect job: the background Google sign-in, its state machine and its worker thread.
#include <set>

#include "api_state.h"
#include "log_utils.h"
#include "util/app_error.h"
#include "util/strings.h"

namespace tavrin {

ConnectSnapshot ApiState::google_connect_snapshot() {
  std::lock_guard lock(connect_mutex_);
  return connect_;
}

ConnectSnapshot ApiState::start_google_connect(std::optional<std::string> account_id) {
  if (account_id) account_id = ascii_lower(*account_id);
  // Waiting for a running sync: a sign-in never starts under a sync of the account it replaces.
  std::lock_guard sync_lock(sync_mutex_);
  std::lock_guard connect_lock(connect_mutex_);
  if (connect_.status == "running") {
    if (account_id != connect_.target_account_id) {
      throw AppError::conflict("Another Google sign-in is already in progress.");
    }
    return ConnectSnapshot{"running", std::nullopt, std::nullopt, connect_.target_account_id};
  }
  // Stored before the browser opens: should the process end during the sign-in, the next run of
  // each job still deletes nothing.
  if (account_id) config_.protect_account_syncs(*account_id);
  connect_ = ConnectSnapshot{"running", std::nullopt, std::nullopt, account_id};
  log("Queued Google account OAuth flow");
  // The previous worker has published its outcome, so it is about to end.
  if (connect_worker_.joinable()) connect_worker_.join();
  connect_worker_ = std::thread([this, account_id] { sign_in_worker(account_id); });
  return connect_;
}

// Runs with no lock held during the interactive sign-in (up to its time limit), so that jobs of
// other accounts keep syncing.
void ApiState::sign_in_worker(std::optional<std::string> account_id) {
  try {
    GoogleAccountRecord account;
    if (account_id) {
      std::set<std::string> calendar_ids;
      for (const SyncPair& pair : config_.list_pairs()) {
        if (pair.google_account_id == account_id && pair.google_calendar_id &&
            !pair.google_calendar_id->empty()) {
          calendar_ids.insert(*pair.google_calendar_id);
        }
      }
      account = accounts_.connect_account(account_id, calendar_ids);
    } else {
      account = accounts_.connect_account();
    }
    AccountWithJobs connected{account, job_count(account.id)};
    {
      // Success is never published while a sync runs.
      std::lock_guard sync_lock(sync_mutex_);
      std::lock_guard connect_lock(connect_mutex_);
      connect_.account = std::move(connected);
      connect_.status = "complete";
    }
    log("Google OAuth completed for " + account.email);
  } catch (const std::exception& error) {
    {
      std::lock_guard connect_lock(connect_mutex_);
      connect_.error = error.what();
      connect_.status = "error";
    }
    log_error("Google OAuth flow failed", &error);
  }
}

}  // namespace tavrin
