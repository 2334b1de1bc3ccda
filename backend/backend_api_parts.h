// The pieces of the local HTTP API that its source files (backend_api*.cpp) share. Only those
// files include this header.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "google_accounts.h"

namespace tavrin {

class ApiState;
class HttpFrame;
class OutlookWindowSource;
struct SyncPair;

namespace api {

using Json = nlohmann::ordered_json;

void add_google_endpoints(HttpFrame& frame, ApiState& state);
void add_sync_pair_endpoints(HttpFrame& frame, ApiState& state);
void add_calendar_endpoints(HttpFrame& frame, ApiState& state, OutlookWindowSource& outlook_window);

// The stored job plus `tracked_count`, its number of mappings, and `config_error`, why it cannot
// be used, for a job that cannot (its unreadable members read as null).
Json job_record(ApiState& state, const SyncPair& pair);
// Every job, in stored order.
Json job_records(ApiState& state);
// Sets the snapshot's `pairs` to job_records, or, while sync_config.json cannot be read, to none,
// with the store's sentence in `pairs_error`: the rest of the snapshot still reaches the
// interface, which shows the sentence where the jobs would be.
void add_job_records(ApiState& state, Json& snapshot);

// {"connected", "account_count"} and the account records with their `job_count`, from one
// listing of the accounts (answered from their kept state, see GoogleAccountManager). While
// sync_config.json cannot be read, no job is counted: the job endpoints say why.
Json google_status(const std::vector<GoogleAccountRecord>& accounts);
Json account_records(ApiState& state, const std::vector<GoogleAccountRecord>& accounts);

// Saves the job. One that now names another Google calendar or account and has copies records
// them as on their way to it first (see copy_mover.h), refused with 409 SYNC_RUNNING while a sync
// runs.
SyncPair store_pair(ApiState& state, const SyncPair& pair);
// {"moved", "replaced"}: what saving `pair` as job `pair_id` would do to the job's copies.
Json repoint_preview(ApiState& state, const std::string& pair_id, const SyncPair& pair);

// The refusal of a request that would race a running sync.
inline constexpr const char* SYNC_RUNNING = "A sync is running. Try again when it finishes.";

}  // namespace api
}  // namespace tavrin
