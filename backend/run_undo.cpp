#include "run_undo.h"

#include <nlohmann/json.hpp>

#include "google_calendar.h"
#include "sync_db.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* CHANGED_SINCE = "Changed in Google since that sync.";
constexpr const char* GONE_FROM_GOOGLE = "The copy is gone from Google and cannot be restored.";
// Google's answer to a write whose revision no longer matches.
constexpr std::string_view REVISION_MISMATCH = "Google Calendar API error 412";

std::string etag_of(const GoogleEvent& event) { return event.value("etag", ""); }
bool is_cancelled(const GoogleEvent& event) { return event.value("status", "") == "cancelled"; }

// Takes back in Google what one journal entry says the run wrote; throws when Google fails.
class EntryUndo {
 public:
  EntryUndo(GoogleCalendar& google, const std::string& calendar_id)
      : google_(google), calendar_id_(calendar_id) {}

  // Nothing when done; else why the copy was left as it is.
  std::optional<std::string> undo(const JournalEntry& entry) {
    const std::optional<GoogleEvent> current =
        google_.get_event(calendar_id_, entry.google_event_id);
    switch (entry.kind) {
      case JournalKind::inserted:
        // A copy the user deleted since is as the undo would leave it.
        if (!current || is_cancelled(*current)) return std::nullopt;
        if (!unchanged(*current, entry)) return CHANGED_SINCE;
        google_.delete_native_event(calendar_id_, entry.google_event_id, etag_of(*current));
        return std::nullopt;
      case JournalKind::updated:
        if (!current || is_cancelled(*current) || !unchanged(*current, entry)) return CHANGED_SINCE;
        google_.replace_native_event(calendar_id_, entry.google_event_id, previous_body(entry),
                                     etag_of(*current));
        return std::nullopt;
      case JournalKind::deleted: {
        if (!current) throw AppError(GONE_FROM_GOOGLE);
        // Google answers no revision for a deletion: a copy that is live again changed since.
        if (!is_cancelled(*current)) return CHANGED_SINCE;
        GoogleEvent restored = previous_body(entry);
        restored["status"] = "confirmed";  // how Google undeletes an event
        google_.replace_native_event(calendar_id_, entry.google_event_id, restored,
                                     etag_of(*current));
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

 private:
  static bool unchanged(const GoogleEvent& current, const JournalEntry& entry) {
    return entry.etag && !entry.etag->empty() && etag_of(current) == *entry.etag;
  }
  static GoogleEvent previous_body(const JournalEntry& entry) {
    return GoogleEvent::parse(entry.previous_body.value_or("{}"));
  }

  GoogleCalendar& google_;
  const std::string& calendar_id_;
};

void restore_mapping(SyncDB& db, const std::string& pair_id, const JournalEntry& entry) {
  if (const std::optional<Mapping>& before = entry.previous_mapping) {
    db.upsert_mapping(before->outlook_id, before->google_event_id, before->outlook_modified,
                      before->subject, pair_id);
  } else {
    db.delete_mapping(entry.outlook_id, pair_id);
  }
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
              {"failed", problem_list(report.failed)}};
}

UndoReport undo_last_run(GoogleCalendar& google, SyncDB& db, const std::string& pair_id,
                         const std::string& calendar_id) {
  const std::vector<JournalEntry> journal = db.get_journal(pair_id);
  if (journal.empty()) throw AppError::conflict(NOTHING_TO_UNDO);
  EntryUndo entry_undo(google, calendar_id);
  UndoReport report;
  for (auto entry = journal.rbegin(); entry != journal.rend(); ++entry) {
    const std::string title = entry->subject.value_or("");
    try {
      if (const std::optional<std::string> refusal = entry_undo.undo(*entry)) {
        report.refused.push_back({title, *refusal});
        continue;
      }
      restore_mapping(db, pair_id, *entry);
      ++report.undone;
    } catch (const std::exception& error) {
      const std::string reason = error.what();
      if (reason.starts_with(REVISION_MISMATCH)) {
        report.refused.push_back({title, CHANGED_SINCE});
      } else {
        report.failed.push_back({title, reason});
      }
    }
  }
  db.clear_journal(pair_id);
  return report;
}

}  // namespace tavrin
