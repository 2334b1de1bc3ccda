#include "sync_engine.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "calendar_view.h"
#include "deletion_guard.h"
#include "google_calendar.h"
#include "google_credentials.h"
#include "native_sync.h"
#include "ordered_work.h"
#include "outlook_calendar.h"
#include "outlook_window.h"
#include "sync_db.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

constexpr std::string_view NEW_OUTLOOK_REQUIRED =
    "This job requires New Outlook. Open New Outlook before syncing.";

// How one kind of per-event failure is worded: "<Action> '<subject>': <error>" in the result and
// "ERROR <doing> '<subject>': <error>" in the log.
struct FailureWording {
  const char* action;
  const char* doing;
};
constexpr FailureWording HIDE_FAILURE{"Hide", "removing hidden"};
constexpr FailureWording UPDATE_FAILURE{"Update", "updating"};
constexpr FailureWording CREATE_FAILURE{"Create", "creating"};
constexpr FailureWording DELETE_FAILURE{"Delete", "deleting"};

// The subject a legacy record is logged, stored and counted under; an empty title stays empty.
std::string subject_of(const OutlookEvent& record) {
  return record.subject.value_or("(no subject)");
}

bool has_text(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

struct SyncEngine::LegacyRun {
  const SyncRequest& request;
  SyncResult result;
  OutlookEventMap events;
  std::vector<Mapping> mappings;                    // in the database's order
  std::unordered_map<std::string, Mapping> mapped;  // by Outlook id; hidden ones taken out
  std::set<std::string> hidden;
  ErrorMap errors;
  std::vector<UnreadableSeries> unreadable_series;

  // A failure of one event: recorded, logged and stored; the run goes on.
  void fail(SyncEngine& engine, const FailureWording& wording, const std::string& subject,
            const std::exception& error, const std::string* outlook_id) {
    end_run_if_revoked(error);
    fail(engine, wording, subject, std::string(error.what()), outlook_id);
  }
  void fail(SyncEngine& engine, const FailureWording& wording, const std::string& subject,
            const std::string& text, const std::string* outlook_id) {
    result.errors.push_back(std::string(wording.action) + " '" + subject + "': " + text);
    if (outlook_id) errors[*outlook_id] = text;
    engine.log(std::string("ERROR ") + wording.doing + " '" + subject + "': " + text);
    engine.db_.add_log("error", subject, text);
  }

  // Whether a mapped event belongs to a series this run could not read.
  bool of_unreadable_series(const std::string& outlook_id) const {
    return std::any_of(unreadable_series.begin(), unreadable_series.end(),
                       [&](const UnreadableSeries& series) {
                         return belongs_to_series(outlook_id, series.master_id);
                       });
  }
};

SyncEngine::SyncEngine(GoogleCalendar& google_cal, SyncDB& db, OutlookCalendar& outlook,
                       native_sync::SnapshotSource& snapshots, LogFunction log_callback,
                       Clock clock, StopRequested stop_requested)
    : google_cal_(google_cal),
      db_(db),
      outlook_(outlook),
      snapshots_(snapshots),
      log_callback_(log_callback ? std::move(log_callback)
                                 : LogFunction([](const std::string&) {})),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::system_clock::now)),
      stop_requested_(std::move(stop_requested)) {}

SyncResult SyncEngine::sync(const SyncRequest& request) {
  SyncResult result;
  ActiveClient client;
  try {
    // A scheduler pass may start its next job while the service stops: it ends before reading.
    end_run_if_stopping(stop_requested_);
    client = outlook_.ensure_outlook_sync_supported();
  } catch (const std::exception& error) {
    record_run_failure(result, error.what(), error.what());
    return result;
  }
  return request.outlook_calendar_id < 0 ? sync_new_outlook(request, client)
                                         : sync_legacy(request, client);
}

// `client` is the one just found active: each reading of Outlook's preferences runs a program.
SyncResult SyncEngine::sync_legacy(const SyncRequest& request, ActiveClient client) {
  LegacyRun run{request, {}, {}, {}, {}, {}, {}, {}};
  try {
    OutlookWindowRead read = collect_outlook_events(
        outlook_,
        {request.outlook_calendar_id, request.days_back, request.days_ahead,
         request.include_recurring},
        log_callback_, clock_(), client);
    run.events = std::move(read.events);
    run.unreadable_series = std::move(read.unreadable_series);
  } catch (const OutlookReadError& error) {
    record_run_failure(run.result, error.what(), error.detail());
    return run.result;
  }
  log("Total events to sync: " + std::to_string(run.events.size()));
  fail_unreadable_series(run);

  run.mappings = db_.get_all_mappings(request.pair_id);
  for (const Mapping& mapping : run.mappings) run.mapped.emplace(mapping.outlook_id, mapping);
  run.hidden = db_.get_hidden_ids(request.pair_id);

  write_until_stopped(run.result, [&] {
    remove_hidden(run);
    write_events(run);
    if (request.delete_removed) delete_removed(run);
  });

  snapshot_cache(request.pair_id, run.events, request.include_recurring, run.errors);
  const std::string summary = run.result.summary();
  log("Sync complete: " + summary);
  db_.add_log("sync_complete", std::nullopt, summary);
  return run.result;
}

// Hidden events go first, in id order, whether Outlook still has them or not. A failed removal
// keeps the mapping, so the next run tries again.
void SyncEngine::remove_hidden(LegacyRun& run) {
  for (const std::string& outlook_id : run.hidden) {
    const auto found = run.mapped.find(outlook_id);
    if (found == run.mapped.end()) continue;
    const Mapping mapping = std::move(found->second);
    run.mapped.erase(found);

    std::string subject = "(hidden)";
    if (has_text(mapping.subject)) {
      subject = *mapping.subject;
    } else if (const OutlookEvent* record = run.events.find(outlook_id)) {
      subject = text_or_empty(record->subject);
    }
    end_run_if_stopping(stop_requested_);
    log("Removing hidden event from Google: " + subject);
    try {
      google_cal_.delete_event(run.request.google_calendar_id, mapping.google_event_id);
      db_.delete_mapping(outlook_id, run.request.pair_id);
      db_.add_log("hidden", subject, "Removed from Google; hidden by user");
      ++run.result.deleted;
      run.result.deleted_titles.push_back(subject);
    } catch (const std::exception& error) {
      run.fail(*this, HIDE_FAILURE, subject, error, &outlook_id);
    }
  }
}

// One Google write of write_events: what it is for, then, from the thread that made it, how it
// went.
struct SyncEngine::PlannedWrite {
  enum class Outcome { created, updated, recreated, failed, stopped };

  PlannedWrite(const std::string& id, const OutlookEvent& event, const Mapping* existing)
      : outlook_id(id),
        record(event),
        subject(subject_of(event)),
        marker(text_or_empty(event.modified)),
        mapping(existing) {}

  const std::string& outlook_id;
  const OutlookEvent& record;
  std::string subject;
  std::string marker;
  const Mapping* mapping;  // none: a new event

  Outcome outcome = Outcome::failed;
  std::string google_id;
  std::string error;
};

// Every event of the window that is not hidden: unchanged ones are skipped, changed ones replace
// their copy (made again when Google lost it), new ones get a copy. The Google writes overlap, as
// many at a time as the client sends; each is then recorded in the order of the events.
void SyncEngine::write_events(LegacyRun& run) {
  std::vector<PlannedWrite> writes;
  for (const auto& [outlook_id, record] : run.events) {
    if (run.hidden.contains(outlook_id)) continue;
    const auto found = run.mapped.find(outlook_id);
    const bool mapped = found != run.mapped.end();
    if (mapped && found->second.outlook_modified == text_or_empty(record.modified)) {
      ++run.result.skipped;
      continue;
    }
    writes.emplace_back(outlook_id, record, mapped ? &found->second : nullptr);
  }
  // Said before any of them starts: the log callback belongs to this thread.
  for (const PlannedWrite& write : writes) {
    log((write.mapping ? "Updating: " : "Creating: ") + write.subject);
  }
  bool stopped = false;
  run_in_order(
      writes.size(), google_cal_.parallel_requests(),
      [&](std::size_t index) { send_write(run.request, writes[index]); },
      // Writes that went through before or beside the stop keep their mappings.
      [&](std::size_t index) {
        if (writes[index].outcome == PlannedWrite::Outcome::stopped) {
          stopped = true;
        } else {
          record_write(run, writes[index]);
        }
      });
  if (stopped) throw SyncStopped();
}

// On a thread of its own: the write's Google request(s), and nothing else.
void SyncEngine::send_write(const SyncRequest& request, PlannedWrite& write) const {
  using Outcome = PlannedWrite::Outcome;
  try {
    end_run_if_stopping(stop_requested_);
    if (write.mapping && google_cal_.update_event(request.google_calendar_id,
                                                  write.mapping->google_event_id, write.record,
                                                  request.copy_attendees, request.pair_id)) {
      write.google_id = write.mapping->google_event_id;
      write.outcome = Outcome::updated;
      return;
    }
    write.google_id = google_cal_.create_event(request.google_calendar_id, write.record,
                                               request.copy_attendees, request.pair_id);
    write.outcome = write.mapping ? Outcome::recreated : Outcome::created;
  } catch (const SyncStopped&) {
    write.outcome = Outcome::stopped;
  } catch (const GoogleAccessRevoked&) {
    throw;  // every later write would be refused the same way: the run ends
  } catch (const std::exception& error) {
    write.outcome = Outcome::failed;
    write.error = error.what();
  }
}

// The mapping of a write that succeeded, its log entry and its count; or its failure.
void SyncEngine::record_write(LegacyRun& run, const PlannedWrite& write) {
  using Outcome = PlannedWrite::Outcome;
  const SyncRequest& request = run.request;
  const FailureWording& wording = write.mapping ? UPDATE_FAILURE : CREATE_FAILURE;
  if (write.outcome == Outcome::failed) {
    run.fail(*this, wording, write.subject, write.error, &write.outlook_id);
    return;
  }
  try {
    const Mapping mapping{request.pair_id, write.outlook_id, write.google_id, write.marker,
                          write.subject, {}};
    if (write.outcome == Outcome::updated) {
      db_.record_synced(mapping, "updated");
      ++run.result.updated;
      run.result.updated_titles.push_back(write.subject);
      return;
    }
    if (write.outcome == Outcome::recreated) {
      db_.record_synced(mapping, "re-created", "Google event was missing");
    } else {
      db_.record_synced(mapping, "created");
    }
    ++run.result.created;
    run.result.created_titles.push_back(write.subject);
  } catch (const std::exception& error) {
    run.fail(*this, wording, write.subject, error, &write.outlook_id);
  }
}

// A series whose rule cannot be read fails as one event that could not be created.
void SyncEngine::fail_unreadable_series(LegacyRun& run) {
  for (const UnreadableSeries& series : run.unreadable_series) {
    run.fail(*this, CREATE_FAILURE, series.subject, series.error, nullptr);
  }
}

// Mapped events the read no longer has: removed from Outlook, out of the window, an occurrence
// whose date changed, or a series no longer included. A series the read could not expand says
// nothing about its copies, so they stay. A failed deletion keeps the mapping.
void SyncEngine::delete_removed(LegacyRun& run) {
  const std::set<std::string> deletions = guarded_deletions(run);
  for (const Mapping& listed : run.mappings) {
    if (!deletions.contains(listed.outlook_id)) continue;
    const std::string subject = has_text(listed.subject) ? *listed.subject : "(unknown)";
    end_run_if_stopping(stop_requested_);
    log("Deleting: " + subject);
    try {
      google_cal_.delete_event(run.request.google_calendar_id, listed.google_event_id);
      db_.delete_mapping(listed.outlook_id, run.request.pair_id);
      db_.add_log("deleted", subject);
      ++run.result.deleted;
      run.result.deleted_titles.push_back(subject);
    } catch (const std::exception& error) {
      run.fail(*this, DELETE_FAILURE, subject, error, nullptr);
    }
  }
}

std::set<std::string> SyncEngine::guarded_deletions(LegacyRun& run) {
  std::vector<ProposedDeletion> proposed;
  for (const Mapping& listed : run.mappings) {
    if (!run.mapped.contains(listed.outlook_id) || run.events.contains(listed.outlook_id)) continue;
    if (run.of_unreadable_series(listed.outlook_id)) continue;
    proposed.push_back({listed.outlook_id, listed.subject});
  }
  const DeletionReview review = review_deletions(
      proposed, db_.get_held_deletions(run.request.pair_id),
      static_cast<std::int64_t>(run.mappings.size()), run.request.deletion_guard_percent);
  record_review(db_, run.request.pair_id, review);
  report_held(run.result, review);
  return {review.to_delete.begin(), review.to_delete.end()};
}

void SyncEngine::report_held(SyncResult& result, const DeletionReview& review) {
  if (review.held.empty()) return;
  result.held = static_cast<std::int64_t>(review.held.size());
  const std::string warning = held_deletions_warning(result.held);
  result.warnings.push_back(warning);
  log(warning);
  db_.add_log("held", std::nullopt, warning);
}

// Everything that fails here is recorded, and the run's end is stored all the same; actions the
// planner applied before a failure stay applied.
SyncResult SyncEngine::sync_new_outlook(const SyncRequest& request, ActiveClient client) {
  SyncResult result;
  try {
    if (client != ActiveClient::new_outlook) {
      throw AppError(std::string(NEW_OUTLOOK_REQUIRED));
    }
    const native_sync::NativeJob job{
        request.pair_id,        request.outlook_calendar_id, request.google_calendar_id,
        request.days_back,      request.days_ahead,          request.include_recurring,
        request.delete_removed, request.copy_attendees, request.deletion_guard_percent};
    native_sync::Proposal proposal = native_sync::plan(snapshots_, google_cal_, db_, job, clock_());
    write_until_stopped(result, [&] {
      native_sync::apply_plan(google_cal_, db_, proposal, result, log_callback_, stop_requested_);
    });
    report_held(result, proposal.deletions);

    std::vector<OutlookEvent> planned;
    ErrorMap errors;
    for (const native_sync::ActionItem& item : proposal.actions) {
      planned.push_back(item.event);
      if (item.error) errors[item.event.id_text()] = *item.error;
    }
    snapshot_cache(request.pair_id, planned, request.include_recurring, errors);
  } catch (const std::exception& error) {
    record_run_failure(result, error.what(), error.what());
  }
  db_.add_log("sync_complete", std::nullopt, result.summary());
  return result;
}

// The calendar view is a picture of the run; failing to draw it must not fail the run.
void SyncEngine::snapshot_cache(const std::string& pair_id, const KeyedEvents& events,
                                bool include_recurring, const ErrorMap& errors) {
  try {
    store_snapshot(db_, pair_id, events, include_recurring, errors);
  } catch (const std::exception& error) {
    log(std::string("Calendar cache update failed: ") + error.what());
  }
}

// The writes done before a stop stay, each with its mapping; the run then refreshes the cache and
// stores its end like any run with errors.
void SyncEngine::write_until_stopped(SyncResult& result, const std::function<void()>& writes) {
  try {
    writes();
  } catch (const SyncStopped& stopped) {
    record_run_failure(result, stopped.what(), stopped.what());
  } catch (const GoogleAccessRevoked& revoked) {
    // Every further write would be refused the same way: one failure instead of one per event.
    record_run_failure(result, revoked.what(), revoked.what());
  }
}

void SyncEngine::record_run_failure(SyncResult& result, const std::string& message,
                                    const std::string& logged) {
  result.errors.push_back(message);
  log("ERROR: " + logged);
  db_.add_log("error", std::nullopt, message);
}

void SyncEngine::log(const std::string& text) const { log_callback_(text); }

}  // namespace tavrin
