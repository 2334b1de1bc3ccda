#include "sync_engine.h"

#include <algorithm>
#include <exception>
#include <future>
#include <optional>
#include <set>
#include <span>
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
#include "run_undo.h"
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

// Writes that succeeded are recorded this many to a transaction: a commit per event costs more
// CPU than the rest of its recording. Should the run end before a group is stored, the next run
// finds the copies by their fixed ids and adopts them, so nothing is made twice.
constexpr std::size_t RECORD_GROUP = 64;

// The subject a legacy record is logged, stored and counted under; an empty title stays empty.
std::string subject_of(const OutlookEvent& record) {
  return record.subject.value_or("(no subject)");
}

bool has_text(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// What a classic run will do, decided from its Outlook read and the job's mappings before any
// write: a preview stops here, a run carries it out.
struct SyncEngine::LegacyPlan {
  OutlookEventMap events;
  std::vector<UnreadableSeries> unreadable_series;
  std::vector<Mapping> mappings;  // in the database's order
  TableVersion mappings_read_at;
  // By Outlook id, into `mappings`; hidden ones taken out.
  std::unordered_map<std::string_view, const Mapping*> mapped;
  std::set<std::string> hidden;
  std::vector<Mapping> hidden_copies;  // copies of hidden events to remove, in id order
  std::vector<std::string> writes;     // Outlook ids to create or update, in the read's order
  std::int64_t unchanged = 0;
  std::optional<DeletionReview> deletions;  // only when the job deletes removed events

  // Whether a mapped event belongs to a series this run could not read.
  bool of_unreadable_series(const std::string& outlook_id) const {
    return std::any_of(unreadable_series.begin(), unreadable_series.end(),
                       [&](const UnreadableSeries& series) {
                         return belongs_to_series(outlook_id, series.master_id);
                       });
  }

  // The subject a hidden event's removal is logged and counted under.
  std::string hidden_subject(const Mapping& copy) const {
    if (has_text(copy.subject)) return *copy.subject;
    if (const OutlookEvent* record = events.find(copy.outlook_id)) {
      return text_or_empty(record->subject);
    }
    return "(hidden)";
  }
};

namespace {

std::string removed_subject(const Mapping& mapping) {
  return has_text(mapping.subject) ? *mapping.subject : "(unknown)";
}

std::optional<std::string> start_of(const OutlookEvent& record) {
  return to_iso(record.start_time, flag(record.all_day));
}

// Deletes the copy of `mapping` (one already gone counts as deleted), journals what it held, and
// then forgets the mapping.
void delete_copy(GoogleCalendar& google, SyncDB& db, const SyncRequest& request,
                 const Mapping& mapping, const std::string& subject) {
  const std::optional<GoogleEvent> previous =
      google.get_event(request.google_calendar_id, mapping.google_event_id);
  if (google.delete_event(request.google_calendar_id, mapping.google_event_id) && previous &&
      previous->value("status", "") != "cancelled") {
    db.journal_write(request.pair_id, {JournalKind::deleted, mapping.outlook_id,
                                       mapping.google_event_id, subject, std::nullopt,
                                       previous->dump(), mapping});
  }
  db.delete_mapping(mapping.outlook_id, request.pair_id);
}

native_sync::NativeJob native_job(const SyncRequest& request) {
  return {request.pair_id,        request.outlook_calendar_id, request.google_calendar_id,
          request.days_back,      request.days_ahead,          request.include_recurring,
          request.delete_removed, request.copy_attendees,      request.deletion_guard_percent};
}

}  // namespace

struct SyncEngine::LegacyRun {
  const SyncRequest& request;
  LegacyPlan plan;
  SyncResult result;
  ErrorMap errors;
  std::vector<const PlannedWrite*> succeeded;  // Google writes not yet recorded, in order

  // A failure of one event: recorded, logged and stored; the run goes on.
  void fail(SyncEngine& engine, const FailureWording& wording, const std::string& subject,
            const std::exception& error, const std::string* outlook_id) {
    end_run_if_stopped_or_revoked(error);
    fail(engine, wording, subject, std::string(error.what()), outlook_id);
  }
  void fail(SyncEngine& engine, const FailureWording& wording, const std::string& subject,
            const std::string& text, const std::string* outlook_id) {
    result.errors.push_back(std::string(wording.action) + " '" + subject + "': " + text);
    if (outlook_id) errors[*outlook_id] = text;
    engine.log(std::string("ERROR ") + wording.doing + " '" + subject + "': " + text);
    engine.db_.add_log("error", subject, text);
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

SyncResult SyncEngine::sync(const SyncRequest& request, OutlookReadRound* shared_reads) {
  SyncResult result;
  ActiveClient client;
  try {
    // A scheduler pass may start its next job while the service stops: it ends before reading.
    end_run_if_stopping(stop_requested_);
    client = outlook_.ensure_outlook_sync_supported();
    // The plan reads the records that an undo cut short may not have put back yet, and the run
    // drops the journal that says so.
    finish_interrupted_undo(google_cal_, db_, request.pair_id, request.google_calendar_id);
  } catch (const std::exception& error) {
    record_run_failure(result, error.what(), error.what());
    return result;
  }
  return request.outlook_calendar_id < 0 ? sync_new_outlook(request, client)
                                         : sync_legacy(request, client, shared_reads);
}

SyncPreview SyncEngine::preview(const SyncRequest& request) {
  const ActiveClient client = outlook_.ensure_outlook_sync_supported();
  SyncPreview preview;
  if (request.outlook_calendar_id >= 0) {
    preview_legacy(plan_legacy(request, client, nullptr), request.pair_id, preview);
    return preview;
  }
  if (client != ActiveClient::new_outlook) {
    throw AppError::unavailable(std::string(NEW_OUTLOOK_REQUIRED));
  }
  preview_new_outlook(
      native_sync::plan(snapshots_, google_cal_, db_, native_job(request), clock_()), preview);
  return preview;
}

// `client` is the one just found active: each reading of Outlook's preferences runs a program.
SyncEngine::LegacyPlan SyncEngine::plan_legacy(const SyncRequest& request, ActiveClient client,
                                               OutlookReadRound* shared_reads) {
  LegacyPlan plan;
  // The job's mappings are read while Outlook answers.
  std::future<MappingsRead> stored_mappings = std::async(
      std::launch::async, [this, &request] { return db_.read_mappings(request.pair_id); });
  OutlookWindowRead read = collect_outlook_events(
      outlook_,
      {request.outlook_calendar_id, request.days_back, request.days_ahead,
       request.include_recurring},
      log_callback_, clock_(), client, shared_reads);
  plan.events = std::move(read.events);
  plan.unreadable_series = std::move(read.unreadable_series);
  log("Total events to sync: " + std::to_string(plan.events.size()));

  MappingsRead mappings_read = stored_mappings.get();
  plan.mappings = std::move(mappings_read.mappings);
  plan.mappings_read_at = mappings_read.read_at;
  for (const Mapping& mapping : plan.mappings) plan.mapped.emplace(mapping.outlook_id, &mapping);
  plan.hidden = db_.get_hidden_ids(request.pair_id);
  // Hidden events go first, in id order, whether Outlook still has them or not.
  for (const std::string& outlook_id : plan.hidden) {
    const auto found = plan.mapped.find(outlook_id);
    if (found == plan.mapped.end()) continue;
    plan.hidden_copies.push_back(*found->second);
    plan.mapped.erase(found);
  }
  // Unchanged events are skipped, changed ones replace their copy, new ones get a copy.
  for (const auto& [outlook_id, record] : plan.events) {
    if (plan.hidden.contains(outlook_id)) continue;
    const auto found = plan.mapped.find(outlook_id);
    if (found != plan.mapped.end() &&
        found->second->outlook_modified == text_view(record.modified)) {
      ++plan.unchanged;
    } else {
      plan.writes.push_back(outlook_id);
    }
  }
  if (request.delete_removed) plan.deletions = review_removed(plan, request);
  return plan;
}

SyncResult SyncEngine::sync_legacy(const SyncRequest& request, ActiveClient client,
                                   OutlookReadRound* shared_reads) {
  LegacyRun run{request, {}, {}, {}, {}};
  try {
    run.plan = plan_legacy(request, client, shared_reads);
  } catch (const OutlookReadError& error) {
    record_run_failure(run.result, error.what(), error.detail());
    return run.result;
  }
  fail_unreadable_series(run);
  run.result.skipped = run.plan.unchanged;
  db_.clear_journal(request.pair_id);

  write_until_stopped(run.result, [&] {
    remove_hidden(run);
    write_events(run);
    if (run.plan.deletions) delete_removed(run);
  });

  snapshot_cache(request.pair_id, run.plan.events, request.include_recurring, run.errors,
                 MappingsRead{std::move(run.plan.mappings), run.plan.mappings_read_at});
  const std::string summary = run.result.summary();
  log("Sync complete: " + summary);
  db_.add_log("sync_complete", std::nullopt, summary);
  return run.result;
}

// In the order a run writes: hidden copies, then creates and updates, then deletions and the
// deletions the guard holds.
void SyncEngine::preview_legacy(const LegacyPlan& plan, const std::string& pair_id,
                                SyncPreview& preview) {
  for (const Mapping& copy : plan.hidden_copies) {
    const OutlookEvent* record = plan.events.find(copy.outlook_id);
    preview.add(PreviewAction::hide, plan.hidden_subject(copy),
                record ? start_of(*record) : cached_start(pair_id, copy.outlook_id));
  }
  for (const std::string& outlook_id : plan.writes) {
    const OutlookEvent& record = *plan.events.find(outlook_id);
    preview.add(plan.mapped.contains(outlook_id) ? PreviewAction::update : PreviewAction::create,
                subject_of(record), start_of(record));
  }
  preview.add_unchanged(plan.unchanged);
  if (!plan.deletions) return;
  const std::set<std::string> deletions(plan.deletions->to_delete.begin(),
                                        plan.deletions->to_delete.end());
  for (const Mapping& listed : plan.mappings) {
    if (!deletions.contains(listed.outlook_id)) continue;
    preview.add(PreviewAction::remove, removed_subject(listed),
                cached_start(pair_id, listed.outlook_id));
  }
  for (const HeldDeletion& held : plan.deletions->held) {
    preview.add(PreviewAction::held, held.subject.value_or("(unknown)"),
                cached_start(pair_id, held.outlook_id));
  }
}

// In the read's order, as the planner's items are carried out.
void SyncEngine::preview_new_outlook(const native_sync::Proposal& proposal,
                                     SyncPreview& preview) {
  using native_sync::Action;
  const std::set<std::string> hidden = db_.get_hidden_ids(proposal.pair_id);
  std::set<std::string> held;
  for (const HeldDeletion& deletion : proposal.deletions.held) held.insert(deletion.outlook_id);
  for (const native_sync::ActionItem& item : proposal.actions) {
    const std::string outlook_id = item.event.id_text();
    std::string title = text_or_empty(item.event.subject);
    switch (item.action) {
      case Action::create:
      case Action::update:
        preview.add(item.action == Action::create ? PreviewAction::create : PreviewAction::update,
                    std::move(title), start_of(item.event));
        break;
      case Action::remove:
        preview.add(hidden.contains(outlook_id) ? PreviewAction::hide : PreviewAction::remove,
                    std::move(title), start_of(item.event));
        break;
      case Action::keep:
      case Action::skip:
        if (held.contains(outlook_id)) {
          preview.add(PreviewAction::held, std::move(title), start_of(item.event));
        } else {
          preview.add_unchanged();
        }
        break;
    }
  }
}

std::optional<std::string> SyncEngine::cached_start(const std::string& pair_id,
                                                    const std::string& outlook_id) {
  const std::optional<EventCacheRow> row = db_.get_cached_event(pair_id, outlook_id);
  return row ? row->start_time : std::nullopt;
}

// A failed removal keeps the mapping, so the next run tries again.
void SyncEngine::remove_hidden(LegacyRun& run) {
  for (const Mapping& mapping : run.plan.hidden_copies) {
    const std::string& outlook_id = mapping.outlook_id;
    const std::string subject = run.plan.hidden_subject(mapping);
    end_run_if_stopping(stop_requested_);
    log("Removing hidden event from Google: " + subject);
    try {
      delete_copy(google_cal_, db_, run.request, mapping, subject);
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
  enum class Outcome { created, updated, recreated, failed, stopped, revoked };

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
  std::string etag;                     // the copy's revision after the write
  std::optional<GoogleEvent> previous;  // the copy before an update, for the run journal
  std::string error;

  // How a write that threw `failure` went.
  void fail_with(const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const SyncStopped&) {
      outcome = Outcome::stopped;
    } catch (const GoogleAccessRevoked&) {
      outcome = Outcome::revoked;  // every later write would be refused the same way
    } catch (const std::exception& thrown) {
      outcome = Outcome::failed;
      error = thrown.what();
    }
  }

  // Below: only on the run's thread, once the write is done.
  const FailureWording& failure_wording() const {
    return mapping ? UPDATE_FAILURE : CREATE_FAILURE;
  }
  // What is recorded of a write that succeeded.
  SyncedWrite synced(const std::string& pair_id) const {
    Mapping recorded{pair_id, outlook_id, google_id, marker, subject, {}};
    if (outcome == Outcome::updated) {
      return {std::move(recorded), "updated", std::nullopt, journal_entry()};
    }
    if (outcome == Outcome::recreated) {
      return {std::move(recorded), "re-created", "Google event was missing", journal_entry()};
    }
    return {std::move(recorded), "created", std::nullopt, journal_entry()};
  }
  JournalEntry journal_entry() const {
    const bool updated = outcome == Outcome::updated;
    return {updated ? JournalKind::updated : JournalKind::inserted,
            outlook_id,
            google_id,
            subject,
            etag,
            updated ? std::optional(previous->dump()) : std::nullopt,
            mapping ? std::optional(*mapping) : std::nullopt};
  }
  void count_in(SyncResult& result) const {
    if (outcome == Outcome::updated) {
      ++result.updated;
      result.updated_titles.push_back(subject);
    } else {
      ++result.created;
      result.created_titles.push_back(subject);
    }
  }
};

namespace {

// Consecutive writes of write_events that go to Google together: creates in one batch request, or
// a single write.
struct WriteUnit {
  std::size_t first;
  std::size_t count;
};

// The first write goes alone: a failure that every write would meet (Google refusing the account)
// then costs one request. After it, consecutive new events share batches of up to `batch_size`;
// a changed event (a read, then its replacement) goes alone.
std::vector<WriteUnit> write_units(const std::vector<const Mapping*>& mappings,
                                   std::size_t batch_size) {
  std::vector<WriteUnit> units;
  for (std::size_t index = 0; index < mappings.size(); ++index) {
    WriteUnit* last = units.empty() ? nullptr : &units.back();
    if (last && last->first > 0 && last->count < batch_size && !mappings[index] &&
        !mappings[last->first]) {
      ++last->count;
    } else {
      units.push_back({index, 1});
    }
  }
  return units;
}

}  // namespace

// The planned creates and updates. The Google requests overlap, as many at a time as the client
// sends; each write is then recorded in the order of the events.
void SyncEngine::write_events(LegacyRun& run) {
  std::vector<PlannedWrite> writes;
  std::vector<const Mapping*> mappings;
  for (const std::string& outlook_id : run.plan.writes) {
    const auto found = run.plan.mapped.find(outlook_id);
    writes.emplace_back(outlook_id, *run.plan.events.find(outlook_id),
                        found != run.plan.mapped.end() ? found->second : nullptr);
    mappings.push_back(writes.back().mapping);
  }
  // Said before any of them starts: the log callback belongs to this thread.
  for (const PlannedWrite& write : writes) {
    log((write.mapping ? "Updating: " : "Creating: ") + write.subject);
  }
  const std::vector<WriteUnit> units =
      write_units(mappings, static_cast<std::size_t>(google_cal_.inserts_per_batch()));
  const auto unit_writes = [&](std::size_t unit) {
    return std::span(writes).subspan(units[unit].first, units[unit].count);
  };
  bool stopped = false;
  try {
    run_in_order(
        units.size(), google_cal_.parallel_requests(),
        [&](std::size_t unit) { send_unit(run.request, unit_writes(unit)); },
        [&](std::size_t unit) { stopped |= record_unit(run, unit_writes(unit)); });
  } catch (...) {
    record_succeeded(run);
    throw;
  }
  record_succeeded(run);
  if (stopped) throw SyncStopped();
}

void SyncEngine::send_unit(const SyncRequest& request, std::span<PlannedWrite> writes) const {
  if (writes.size() == 1) {
    send_write(request, writes.front());
  } else {
    send_creates(request, writes);
  }
}

// Writes that went through before or beside a stop keep their mappings. True when the service's
// stop kept one from being sent. A refusal of the account ends the run once they are recorded.
bool SyncEngine::record_unit(LegacyRun& run, std::span<const PlannedWrite> writes) {
  using Outcome = PlannedWrite::Outcome;
  bool stopped = false;
  bool revoked = false;
  for (const PlannedWrite& write : writes) {
    stopped |= write.outcome == Outcome::stopped;
    revoked |= write.outcome == Outcome::revoked;
    if (write.outcome != Outcome::stopped && write.outcome != Outcome::revoked) {
      record_write(run, write);
    }
  }
  if (revoked) throw GoogleAccessRevoked();
  return stopped;
}

// On a thread of its own: one batch request of new events, and nothing else.
void SyncEngine::send_creates(const SyncRequest& request, std::span<PlannedWrite> writes) const {
  std::vector<const OutlookEvent*> events;
  for (const PlannedWrite& write : writes) events.push_back(&write.record);
  std::vector<CreatedCopy> copies;
  try {
    end_run_if_stopping(stop_requested_);
    copies = google_cal_.create_events(request.google_calendar_id, events, request.copy_attendees,
                                       request.pair_id);
  } catch (...) {
    for (PlannedWrite& write : writes) write.fail_with(std::current_exception());
    return;
  }
  for (std::size_t index = 0; index < writes.size(); ++index) {
    PlannedWrite& write = writes[index];
    if (copies[index].failure) {
      write.fail_with(copies[index].failure);
      continue;
    }
    write.google_id = std::move(copies[index].id);
    write.etag = std::move(copies[index].etag);
    write.outcome = PlannedWrite::Outcome::created;
  }
}

// On a thread of its own: the write's Google request(s), and nothing else.
void SyncEngine::send_write(const SyncRequest& request, PlannedWrite& write) const {
  using Outcome = PlannedWrite::Outcome;
  try {
    end_run_if_stopping(stop_requested_);
    if (write.mapping) {
      // What an undo of this run puts back. A copy deleted in Google is made again below, which
      // brings one with its fixed id back.
      write.previous = google_cal_.get_event(request.google_calendar_id,
                                             write.mapping->google_event_id);
      if (write.previous && write.previous->value("status", "") != "cancelled" &&
          google_cal_.update_event(request.google_calendar_id, write.mapping->google_event_id,
                                   write.record, request.copy_attendees, request.pair_id,
                                   &write.etag)) {
        write.google_id = write.mapping->google_event_id;
        write.outcome = Outcome::updated;
        return;
      }
    }
    write.google_id = google_cal_.create_event(request.google_calendar_id, write.record,
                                               request.copy_attendees, request.pair_id,
                                               &write.etag);
    write.outcome = write.mapping ? Outcome::recreated : Outcome::created;
  } catch (...) {
    write.fail_with(std::current_exception());
  }
}

// A failure is recorded at once, after the writes that came before it; a write that succeeded
// waits for its group.
void SyncEngine::record_write(LegacyRun& run, const PlannedWrite& write) {
  if (write.outcome == PlannedWrite::Outcome::failed) {
    record_succeeded(run);
    run.fail(*this, write.failure_wording(), write.subject, write.error, &write.outlook_id);
    return;
  }
  run.succeeded.push_back(&write);
  if (run.succeeded.size() >= RECORD_GROUP) record_succeeded(run);
}

// The mappings and log entries of the writes that succeeded since the last group, in one
// transaction, and their counts. Should the group fail, each write is tried alone, so that one
// event's failure costs no other.
void SyncEngine::record_succeeded(LegacyRun& run) {
  std::vector<SyncedWrite> group;
  for (const PlannedWrite* write : run.succeeded) group.push_back(write->synced(run.request.pair_id));
  try {
    db_.record_synced(group);
    for (const PlannedWrite* write : run.succeeded) write->count_in(run.result);
  } catch (const std::exception&) {
    for (std::size_t index = 0; index < group.size(); ++index) {
      const PlannedWrite& write = *run.succeeded[index];
      try {
        db_.record_synced({group[index]});
        write.count_in(run.result);
      } catch (const std::exception& error) {
        run.fail(*this, write.failure_wording(), write.subject, error, &write.outlook_id);
      }
    }
  }
  run.succeeded.clear();
}

// A series whose rule cannot be read fails as one event that could not be created.
void SyncEngine::fail_unreadable_series(LegacyRun& run) {
  for (const UnreadableSeries& series : run.plan.unreadable_series) {
    run.fail(*this, CREATE_FAILURE, series.subject, series.error, nullptr);
  }
}

// A failed deletion keeps the mapping.
void SyncEngine::delete_removed(LegacyRun& run) {
  const DeletionReview& review = *run.plan.deletions;
  record_review(db_, run.request.pair_id, review);
  report_held(run.result, review);
  const std::set<std::string> deletions(review.to_delete.begin(), review.to_delete.end());
  for (const Mapping& listed : run.plan.mappings) {
    if (!deletions.contains(listed.outlook_id)) continue;
    const std::string subject = removed_subject(listed);
    end_run_if_stopping(stop_requested_);
    log("Deleting: " + subject);
    try {
      delete_copy(google_cal_, db_, run.request, listed, subject);
      record_deletion_done(db_, run.request.pair_id, review, listed.outlook_id);
      db_.add_log("deleted", subject);
      ++run.result.deleted;
      run.result.deleted_titles.push_back(subject);
    } catch (const std::exception& error) {
      run.fail(*this, DELETE_FAILURE, subject, error, nullptr);
    }
  }
}

// Mapped events the read no longer has: removed from Outlook, out of the window, an occurrence
// whose date changed, or a series no longer included. A series the read could not expand says
// nothing about its copies, so they stay.
DeletionReview SyncEngine::review_removed(const LegacyPlan& plan, const SyncRequest& request) {
  std::vector<ProposedDeletion> proposed;
  for (const Mapping& listed : plan.mappings) {
    if (!plan.mapped.contains(listed.outlook_id) || plan.events.contains(listed.outlook_id)) {
      continue;
    }
    if (plan.of_unreadable_series(listed.outlook_id)) continue;
    proposed.push_back({listed.outlook_id, listed.subject});
  }
  return review_deletions(proposed, db_.get_held_deletions(request.pair_id),
                          guard_basis(db_, request.pair_id,
                                      static_cast<std::int64_t>(plan.mappings.size()),
                                      request.deletion_guard_percent));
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
    native_sync::Proposal proposal =
        native_sync::plan(snapshots_, google_cal_, db_, native_job(request), clock_());
    db_.clear_journal(request.pair_id);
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
    snapshot_cache(request.pair_id, planned, request.include_recurring, errors, std::nullopt);
  } catch (const std::exception& error) {
    record_run_failure(result, error.what(), error.what());
  }
  db_.add_log("sync_complete", std::nullopt, result.summary());
  return result;
}

// The calendar view is a picture of the run; failing to draw it must not fail the run.
void SyncEngine::snapshot_cache(const std::string& pair_id, const KeyedEvents& events,
                                bool include_recurring, const ErrorMap& errors,
                                std::optional<MappingsRead> mappings) {
  try {
    store_snapshot(db_, pair_id, events, include_recurring, errors, std::move(mappings));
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
