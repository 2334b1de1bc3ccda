// The job endpoints of the local API: list, save (with its payload check), delete, run, reset,
// preview, the check of Google with its repair, and the undo of the last run.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "api_state.h"
#include "backend_api.h"
#include "backend_api_parts.h"
#include "config_store.h"
#include "google_calendar.h"
#include "google_drift.h"
#include "http_frame.h"
#include "run_undo.h"
#include "sync_db.h"
#include "sync_preview.h"
#include "util/app_error.h"
#include "util/strings.h"

namespace tavrin {
namespace {

using api::Json;

// An integer, an integral number written with a fraction (15.0), or decimal text ("15").
std::optional<std::int64_t> lenient_integer(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (number != std::trunc(number) || !(number >= -limit && number < limit)) return {};
    return static_cast<std::int64_t>(number);
  }
  if (value.is_string()) return parse_integer(trim(value.get_ref<const std::string&>()));
  return {};
}

// true and false, 1 and 0, and those four as text.
std::optional<bool> lenient_boolean(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  const std::optional<std::int64_t> number =
      value.is_string() ? std::nullopt : lenient_integer(value);
  if (number == 0 || number == 1) return number == 1;
  if (value.is_string()) {
    const std::string text = ascii_lower(trim(value.get_ref<const std::string&>()));
    if (text == "true" || text == "1") return true;
    if (text == "false" || text == "0") return false;
  }
  return {};
}

// Reads the members of one payload, collecting a problem for each that has the wrong type.
class PayloadReader {
 public:
  explicit PayloadReader(const Json& body) : body_(body) {}

  void text(const char* name, std::string& target) {
    read(name, "must be text", [&](const Json& value) {
      if (!value.is_string()) return false;
      target = value.get<std::string>();
      return true;
    });
  }
  void optional_text(const char* name, std::optional<std::string>& target) {
    read(name, "must be text or null", [&](const Json& value) {
      if (value.is_null()) return target.reset(), true;
      if (!value.is_string()) return false;
      target = value.get<std::string>();
      return true;
    });
  }
  void integer(const char* name, std::int64_t& target) {
    read(name, "must be a whole number", [&](const Json& value) {
      const auto number = lenient_integer(value);
      if (number) target = *number;
      return number.has_value();
    });
  }
  void optional_integer(const char* name, std::optional<std::int64_t>& target) {
    read(name, "must be a whole number or null", [&](const Json& value) {
      if (value.is_null()) return target.reset(), true;
      const auto number = lenient_integer(value);
      if (number) target = *number;
      return number.has_value();
    });
  }
  void boolean(const char* name, bool& target) {
    read(name, "must be true or false", [&](const Json& value) {
      const auto flag = lenient_boolean(value);
      if (flag) target = *flag;
      return flag.has_value();
    });
  }

  // A member read with its type that still cannot be used.
  void refuse(const char* name, const std::optional<std::string>& problem) {
    if (problem) problems_.push_back({{"body", name}, *problem});
  }

  const std::vector<FieldProblem>& problems() const { return problems_; }

 private:
  template <typename Read>
  void read(const char* name, const char* expectation, Read read_value) {
    const auto found = body_.find(name);
    if (found == body_.end() || read_value(*found)) return;
    refuse(name, std::string(name) + " " + expectation + ", not " + found->dump() + ".");
  }

  const Json& body_;
  std::vector<FieldProblem> problems_;
};

// Names are shown in lists that the interface polls; a name of megabytes would slow every poll.
constexpr std::size_t MAX_NAME_CHARACTERS = 500;

std::optional<std::string> name_problem(const std::string& name) {
  // Counts code points: every UTF-8 byte but the continuation bytes starts one.
  const auto characters = static_cast<std::size_t>(std::count_if(
      name.begin(), name.end(), [](unsigned char byte) { return (byte & 0xC0) != 0x80; }));
  if (characters <= MAX_NAME_CHARACTERS) return std::nullopt;
  return "name must be at most " + std::to_string(MAX_NAME_CHARACTERS) +
         " characters long, not " + std::to_string(characters) + ".";
}

// Only ids of new jobs are held to the rule: a job stored before it must stay editable.
void refuse_unusable_new_id(ApiState& state, const std::string& id) {
  if (id.empty() || state.config().get_pair(id)) return;
  if (const std::optional<std::string> problem = new_pair_id_problem(id)) {
    throw AppError::invalid_fields({{{"body", "id"}, *problem}});
  }
}

AppError body_is_not_an_object() {
  return AppError::invalid_fields({{{"body"}, "The request body must be a JSON object."}});
}

// The job a save of `payload` stores.
SyncPair pair_to_save(ApiState& state, const SyncPair& payload) {
  refuse_unusable_new_id(state, payload.id);
  SyncPair pair = payload;
  if (pair.id.empty()) pair.id = new_pair_id();
  if (pair.google_calendar_id && !pair.google_calendar_id->empty() &&
      pair.google_account_id.value_or("").empty()) {
    pair.google_account_id = state.accounts().find_account_for_calendar(*pair.google_calendar_id);
  }
  return pair;
}

Json saved_pair(ApiState& state, const SyncPair& payload) {
  state.config().check_changeable();
  const SyncPair stored = api::store_pair(state, pair_to_save(state, payload));
  state.log("Saved sync pair " + stored.id);
  return api::job_record(state, stored);
}

// Reset and delete change what a sync reads and writes, so they never run beside one.
std::unique_lock<std::mutex> lock_out_syncs(ApiState& state) {
  auto lock = state.try_lock_sync();
  if (!lock.owns_lock()) throw AppError::conflict(api::SYNC_RUNNING);
  return lock;
}

// Held deletions, kept copies and findings in Google are about the job's mappings, and the last
// run's journal about its copies: once those are gone, so is all of this.
void forget_copy_history(SyncDB& db, const std::string& pair_id) {
  db.clear_held_deletions(pair_id);
  db.clear_journal(pair_id);
  db.clear_drift(pair_id);
}

Json deleted_pair(ApiState& state, const std::string& pair_id) {
  const auto lock = lock_out_syncs(state);
  state.config().delete_pair(pair_id);
  state.db().clear_all_mappings(pair_id);
  state.db().clear_event_cache(pair_id);
  state.db().clear_hidden_events(pair_id);
  state.db().clear_pending_moves(pair_id);
  forget_copy_history(state.db(), pair_id);
  state.log("Deleted sync pair " + pair_id);
  return Json{{"deleted", true}};
}

// The job's Google client; a job that has none cannot be changed in Google (400).
std::shared_ptr<GoogleCalendar> google_client(ApiState& state, const SyncPair& pair) {
  try {
    return state.accounts().resolve_client_for_pair(pair.google_account_id,
                                                    pair.google_calendar_id);
  } catch (const std::exception& error) {
    throw AppError::bad_request(error.what());
  }
}

Json reset_pair(ApiState& state, const std::string& pair_id) {
  const auto lock = lock_out_syncs(state);
  const std::optional<SyncPair> pair = state.config().get_pair(pair_id);
  if (!pair) throw AppError::not_found("Sync pair not found");
  const std::vector<Mapping> mappings = state.db().get_all_mappings(pair_id);
  const std::shared_ptr<GoogleCalendar> client = google_client(state, *pair);
  state.log("Resetting sync state for pair " + pair_id);
  const bool has_calendar = !pair->google_calendar_id.value_or("").empty();
  // A copy still on its way to the job's calendar is deleted where it is.
  std::map<std::string, PendingMove> moving;
  for (PendingMove& copy : state.db().get_pending_moves(pair_id)) {
    moving.emplace(copy.outlook_id, std::move(copy));
  }
  std::int64_t deleted = 0;
  std::int64_t errors = 0;
  for (const Mapping& mapping : mappings) {
    if (has_calendar) {
      try {
        if (const auto copy = moving.find(mapping.outlook_id); copy != moving.end()) {
          const PendingMove& from = copy->second;
          state.accounts()
              .resolve_client_for_pair(from.from_account_id, from.from_calendar_id)
              ->delete_event(from.from_calendar_id, mapping.google_event_id);
        } else {
          client->delete_event(*pair->google_calendar_id, mapping.google_event_id);
        }
        ++deleted;
      } catch (const std::exception& error) {
        // Forgetting the copy would leave it in Google for the next run to make again; tracked,
        // it is removed by a later reset or kept up to date by the runs.
        state.log("Reset warning for " + mapping.subject.value_or("(unknown)") + ": " +
                  error.what());
        ++errors;
        continue;
      }
    }
    state.db().delete_mapping(mapping.outlook_id, pair_id);
    state.db().drop_pending_move(pair_id, mapping.outlook_id);
  }
  forget_copy_history(state.db(), pair_id);
  state.log("Reset complete for pair " + pair_id + ": deleted=" + std::to_string(deleted) +
            ", errors=" + std::to_string(errors));
  return Json{{"deleted", deleted},
              {"errors", errors},
              {"tracked_count", state.db().get_synced_count(pair_id)}};
}

Json undone_run(ApiState& state, const std::string& pair_id) {
  const auto lock = lock_out_syncs(state);
  const std::optional<SyncPair> pair = state.config().get_pair(pair_id);
  if (!pair) throw AppError::not_found("Sync pair not found");
  if (!state.db().has_journal(pair_id)) throw AppError::conflict(NOTHING_TO_UNDO);
  const UndoReport report = undo_last_run(*google_client(state, *pair), state.db(), pair_id,
                                          pair->google_calendar_id.value_or(""));
  state.log("Undid the last sync of pair " + pair_id + ": " + std::to_string(report.undone) +
            " undone, " + std::to_string(report.refused.size()) + " refused, " +
            std::to_string(report.failed.size()) + " failed");
  return to_json(report);
}

// "Keep the copies": the held deletions stay undone, and the runs stop proposing them.
Json kept_copies(ApiState& state, const std::string& pair_id) {
  const auto lock = lock_out_syncs(state);
  const std::optional<SyncPair> pair = state.config().get_pair(pair_id);
  if (!pair) throw AppError::not_found("Sync pair not found");
  const std::int64_t kept =
      state.db().change_held_state(pair_id, HeldState::held, HeldState::kept);
  state.log("Kept " + std::to_string(kept) + " held copies for pair " + pair_id);
  return api::job_record(state, *pair);
}

}  // namespace

SyncPair parse_sync_pair_payload(std::string_view body) {
  const Json document = parse_json_body(body);
  if (!document.is_object()) throw body_is_not_an_object();
  SyncPair pair;
  pair.id.clear();
  pair.name = "Calendar sync";
  std::optional<std::string> id;
  PayloadReader reader(document);
  reader.optional_text("id", id);
  reader.text("name", pair.name);
  reader.optional_integer("outlook_calendar_id", pair.outlook_calendar_id);
  reader.optional_text("google_calendar_id", pair.google_calendar_id);
  reader.optional_text("google_account_id", pair.google_account_id);
  reader.integer("days_back", pair.days_back);
  reader.integer("days_ahead", pair.days_ahead);
  reader.integer("sync_interval", pair.sync_interval);
  reader.boolean("include_recurring", pair.include_recurring);
  reader.boolean("delete_removed", pair.delete_removed);
  reader.boolean("copy_attendees", pair.copy_attendees);
  reader.boolean("enabled", pair.enabled);
  reader.optional_text("last_sync", pair.last_sync);
  std::int64_t guard_percent = pair.deletion_guard_percent();
  reader.integer("deletion_guard_percent", guard_percent);
  reader.refuse("name", name_problem(pair.name));
  reader.refuse("days_back", window_days_problem("days_back", pair.days_back));
  reader.refuse("days_ahead", window_days_problem("days_ahead", pair.days_ahead));
  reader.refuse("sync_interval", sync_interval_problem(pair.sync_interval));
  reader.refuse("deletion_guard_percent", deletion_guard_problem(guard_percent));
  if (!reader.problems().empty()) throw AppError::invalid_fields(reader.problems());
  if (document.contains("deletion_guard_percent")) pair.set_deletion_guard_percent(guard_percent);
  pair.id = id.value_or("");
  return pair;
}

namespace api {

namespace {

Json job_record(const SyncPair& pair, const JobSummary& summary) {
  Json record = sync_pair_to_json(pair);
  record["tracked_count"] = summary.tracked_count;
  record["held_deletions"] = summary.held_deletions;
  record["undo_available"] = summary.has_journal;
  record["google_drift"] = drift_summary(summary);
  // Only for a job that cannot be used, so that the interface can say why.
  if (const std::optional<std::string> problem = sync_pair_problem(pair)) {
    record["config_error"] = *problem;
  }
  return record;
}

Json job_records(const std::vector<SyncPair>& pairs, const std::vector<JobSummary>& summaries) {
  Json records = Json::array();
  for (std::size_t index = 0; index < pairs.size(); ++index) {
    records.push_back(job_record(pairs[index], summaries[index]));
  }
  return records;
}

// The database is asked once for all jobs: each ask checks for the commits of others.
std::vector<JobSummary> job_summaries(ApiState& state, const std::vector<SyncPair>& pairs) {
  std::vector<std::string> ids;
  for (const SyncPair& pair : pairs) ids.push_back(pair.id);
  return state.db().job_summaries(ids);
}

// GET /sync-pairs as text, made again only when a job or what is stored of one has changed: every
// open interface polls it, and making the records and their text costs more than the rest of an
// answer. What the text is made of is compared itself, so no change can go unseen.
class JobListText {
 public:
  std::shared_ptr<const std::string> text(ApiState& state) {
    std::vector<SyncPair> pairs = state.config().list_pairs();
    std::vector<JobSummary> summaries = job_summaries(state, pairs);
    std::lock_guard lock(mutex_);
    if (!text_ || pairs != pairs_ || summaries != summaries_) {
      text_ = std::make_shared<const std::string>(
          job_records(pairs, summaries).dump(-1, ' ', false, Json::error_handler_t::replace));
      pairs_ = std::move(pairs);
      summaries_ = std::move(summaries);
    }
    return text_;
  }

 private:
  std::mutex mutex_;  // guards what follows
  std::vector<SyncPair> pairs_;
  std::vector<JobSummary> summaries_;
  std::shared_ptr<const std::string> text_;
};

}  // namespace

Json job_record(ApiState& state, const SyncPair& pair) {
  return job_record(pair, state.db().job_summary(pair.id));
}

Json job_records(ApiState& state) {
  const std::vector<SyncPair> pairs = state.config().list_pairs();
  return job_records(pairs, job_summaries(state, pairs));
}

void add_job_records(ApiState& state, Json& snapshot) {
  try {
    snapshot["pairs"] = job_records(state);
  } catch (const AppError& error) {
    if (error.is_unexpected()) throw;
    snapshot["pairs"] = Json::array();
    snapshot["pairs_error"] = error.what();
  }
}

void add_sync_pair_endpoints(HttpFrame& frame, ApiState& state) {
  const auto job_list = std::make_shared<JobListText>();
  frame.add_pieces_route("GET", "/sync-pairs", [&state, job_list](const HttpRequest&) {
    return JsonPieces{{job_list->text(state)}};
  });
  frame.add_route("POST", "/sync-pairs", [&state](const HttpRequest& request) {
    return saved_pair(state, parse_sync_pair_payload(request.body));
  });
  frame.add_route("POST", "/sync-pairs/preview", [&state](const HttpRequest& request) {
    return to_json(
        state.preview_new_pair(pair_to_save(state, parse_sync_pair_payload(request.body))));
  });
  frame.add_route("POST", "/sync-pairs/{pair_id}/preview", [&state](const HttpRequest& request) {
    return to_json(state.preview_sync_pair(request.path_param("pair_id")));
  });
  frame.add_route("POST", "/sync-pairs/{pair_id}/repoint-preview",
                  [&state](const HttpRequest& request) {
                    const std::string pair_id = request.path_param("pair_id");
                    SyncPair pair = pair_to_save(state, parse_sync_pair_payload(request.body));
                    return repoint_preview(state, pair_id, pair);
                  });
  frame.add_route("DELETE", "/sync-pairs/{pair_id}", [&state](const HttpRequest& request) {
    return deleted_pair(state, request.path_param("pair_id"));
  });
  frame.add_route("POST", "/sync-pairs/{pair_id}/sync", [&state](const HttpRequest& request) {
    return to_json(state.run_sync_pair(request.path_param("pair_id")));
  });
  frame.add_route("POST", "/sync-pairs/{pair_id}/reset", [&state](const HttpRequest& request) {
    return reset_pair(state, request.path_param("pair_id"));
  });
  frame.add_route("POST", "/sync-pairs/{pair_id}/verify", [&state](const HttpRequest& request) {
    return to_json(state.check_sync_pair(request.path_param("pair_id")));
  });
  frame.add_route("POST", "/sync-pairs/{pair_id}/repair", [&state](const HttpRequest& request) {
    return to_json(state.repair_sync_pair(request.path_param("pair_id")));
  });
  frame.add_route("POST", "/sync-pairs/{pair_id}/undo", [&state](const HttpRequest& request) {
    return undone_run(state, request.path_param("pair_id"));
  });
  frame.add_route("POST", "/sync-pairs/{pair_id}/held-deletions/apply",
                  [&state](const HttpRequest& request) {
                    return to_json(state.apply_held_deletions(request.path_param("pair_id")));
                  });
  frame.add_route("POST", "/sync-pairs/{pair_id}/held-deletions/dismiss",
                  [&state](const HttpRequest& request) {
                    return kept_copies(state, request.path_param("pair_id"));
                  });
}

}  // namespace api
}  // namespace tavrin
