#include "run_undo.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "google_calendar.h"
#include "sync_db.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* CHANGED_SINCE = "Changed in Google since that sync.";
constexpr const char* GONE_FROM_GOOGLE = "The copy is gone from Google and cannot be restored.";
constexpr const char* HIDDEN_IN_APP = "Hidden in the app.";
constexpr const char* GONE_FROM_OUTLOOK = "No longer in Outlook.";
// Google's answer to a write whose revision no longer matches.
constexpr std::string_view REVISION_MISMATCH = "Google Calendar API error 412";

std::string etag_of(const GoogleEvent& event) { return event.value("etag", ""); }
bool is_cancelled(const GoogleEvent& event) { return event.value("status", "") == "cancelled"; }
bool is_live(const std::optional<GoogleEvent>& copy) { return copy && !is_cancelled(*copy); }

// Whether the copy is as the run left it: the revision the run's write answered.
bool as_run_left(const GoogleEvent& copy, const JournalEntry& entry) {
  return entry.etag && !entry.etag->empty() && etag_of(copy) == *entry.etag;
}

// Whether the copy is as the undo of `entry` leaves it: deleted, or live with a revision other
// than the run's. A Google edit made while the undo was cut short looks the same; the next run
// writes such a copy again either way.
bool undo_written(const JournalEntry& entry, const std::optional<GoogleEvent>& copy) {
  switch (entry.kind) {
    case JournalKind::inserted:
      return !is_live(copy);
    case JournalKind::updated:
      return is_live(copy) && !as_run_left(*copy, entry);
    case JournalKind::deleted:
      return is_live(copy);
  }
  return false;
}

// The revision to keep for the copy once the step is done: none for a copy the undo deleted.
std::optional<std::string> kept_revision(const JournalEntry& entry, const GoogleEvent& copy) {
  if (entry.kind == JournalKind::inserted) return std::nullopt;
  return etag_of(copy);
}

// Takes back in Google what the steps of the journal say the run wrote, and puts the job's records
// back after each write; throws when Google or the database fails.
class StepUndo {
 public:
  StepUndo(GoogleCalendar& google, SyncDB& db, const std::string& pair_id,
           const std::string& calendar_id)
      : google_(google), db_(db), pair_id_(pair_id), calendar_id_(calendar_id) {}

  std::optional<GoogleEvent> copy_of(const JournalStep& step) {
    return google_.get_event(calendar_id_, step.entry.google_event_id);
  }

  // For a step an undo took up: when its write is in Google, puts the records back, else takes
  // the mark away, since the run's records stand; answers whether the step was done.
  bool settle(const JournalStep& step, const std::optional<GoogleEvent>& copy) {
    if (!step.undo_started) return false;
    if (!undo_written(step.entry, copy)) {
      db_.set_undo_started(pair_id_, step.position, false);
      return false;
    }
    db_.finish_undo_step(pair_id_, step, copy ? kept_revision(step.entry, *copy) : std::nullopt);
    return true;
  }

  // Nothing when done; else why the copy was left as it is.
  std::optional<std::string> undo(const JournalStep& step, const std::optional<GoogleEvent>& copy) {
    const JournalEntry& entry = step.entry;
    switch (entry.kind) {
      case JournalKind::inserted:
        // A copy the user deleted since is as the undo would leave it.
        if (!is_live(copy)) break;
        if (!as_run_left(*copy, entry)) return CHANGED_SINCE;
        db_.set_undo_started(pair_id_, step.position, true);
        google_.delete_native_event(calendar_id_, entry.google_event_id, etag_of(*copy));
        break;
      case JournalKind::updated:
        if (!is_live(copy) || !as_run_left(*copy, entry)) return CHANGED_SINCE;
        return write_back(step, *copy, previous_body(entry));
      case JournalKind::deleted: {
        if (!copy) throw AppError(GONE_FROM_GOOGLE);
        // Google answers no revision for a deletion: a copy that is live again changed since.
        if (!is_cancelled(*copy)) return CHANGED_SINCE;
        GoogleEvent restored = previous_body(entry);
        restored["status"] = "confirmed";  // how Google undeletes an event
        return write_back(step, *copy, restored);
      }
    }
    db_.finish_undo_step(pair_id_, step, std::nullopt);
    return std::nullopt;
  }

 private:
  std::optional<std::string> write_back(const JournalStep& step, const GoogleEvent& copy,
                                        const GoogleEvent& body) {
    db_.set_undo_started(pair_id_, step.position, true);
    const GoogleEvent written =
        google_.replace_native_event(calendar_id_, step.entry.google_event_id, body,
                                     etag_of(copy));
    db_.finish_undo_step(pair_id_, step, etag_of(written));
    return std::nullopt;
  }

  static GoogleEvent previous_body(const JournalEntry& entry) {
    return GoogleEvent::parse(entry.previous_body.value_or("{}"));
  }

  GoogleCalendar& google_;
  SyncDB& db_;
  const std::string& pair_id_;
  const std::string& calendar_id_;
};

// Why the step is left alone whatever Google holds, if it is.
std::optional<std::string> skip_reason(SyncDB& db, const std::string& pair_id,
                                       const std::set<std::string>& hidden,
                                       const JournalEntry& entry) {
  if (hidden.contains(entry.outlook_id)) return HIDDEN_IN_APP;
  if (entry.kind != JournalKind::deleted) return std::nullopt;
  const std::optional<EventCacheRow> read = db.get_cached_event(pair_id, entry.outlook_id);
  if (!read || read->cancelled) return GONE_FROM_OUTLOOK;
  return std::nullopt;
}

Json problem_list(const std::vector<UndoProblem>& problems) {
  Json list = Json::array();
  for (const UndoProblem& problem : problems) {
    list.push_back({{"title", problem.title}, {"reason", problem.reason}});
  }
  return list;
}

}  // namespace

Json to_json(const UndoReport& report) {
  return Json{{"undone", report.undone},
              {"refused", problem_list(report.refused)},
              {"failed", problem_list(report.failed)},
              {"skipped", problem_list(report.skipped)}};
}

UndoReport undo_last_run(GoogleCalendar& google, SyncDB& db, const std::string& pair_id,
                         const std::string& calendar_id) {
  const std::vector<JournalStep> journal = db.get_journal(pair_id);
  if (journal.empty()) throw AppError::conflict(NOTHING_TO_UNDO);
  const std::set<std::string> hidden = db.get_hidden_ids(pair_id);
  StepUndo step_undo(google, db, pair_id, calendar_id);
  UndoReport report;
  for (auto step = journal.rbegin(); step != journal.rend(); ++step) {
    const std::string title = step->entry.subject.value_or("");
    try {
      const std::optional<GoogleEvent> copy = step_undo.copy_of(*step);
      if (step_undo.settle(*step, copy)) {
        ++report.undone;
      } else if (const auto skipped = skip_reason(db, pair_id, hidden, step->entry)) {
        report.skipped.push_back({title, *skipped});
      } else if (const std::optional<std::string> refusal = step_undo.undo(*step, copy)) {
        report.refused.push_back({title, *refusal});
      } else {
        ++report.undone;
      }
    } catch (const std::exception& error) {
      const std::string reason = error.what();
      if (reason.starts_with(REVISION_MISMATCH)) {
        // Google refused the write, so nothing of it is there to settle.
        db.set_undo_started(pair_id, step->position, false);
        report.refused.push_back({title, CHANGED_SINCE});
      } else {
        report.failed.push_back({title, reason});
      }
    }
  }
  // A step whose write may have reached Google stays for the next undo or run to settle.
  db.clear_journal_but_started_undo(pair_id);
  return report;
}

void finish_interrupted_undo(GoogleCalendar& google, SyncDB& db, const std::string& pair_id,
                             const std::string& calendar_id) {
  StepUndo step_undo(google, db, pair_id, calendar_id);
  for (const JournalStep& step : db.started_undo_steps(pair_id)) {
    step_undo.settle(step, step_undo.copy_of(step));
  }
}

}  // namespace tavrin
