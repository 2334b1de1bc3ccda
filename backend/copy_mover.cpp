/*
 * Works off the copies that a change of calendar left behind, and counts beforehand what such a
 * change will do. move_pending_copies reads the pending list once and hands each entry to a
 * CopyMover, which finishes its Google calls before it touches the database, so an entry whose
 * Google call throws stays pending for a later run. repoint_counts makes the same choices as
 * CopyMover::carry without asking Google, so the two must change together.
 */
#include "copy_mover.h"

#include <nlohmann/json.hpp>

#include "google_calendar.h"
#include "google_credentials.h"
#include "sync_db.h"

namespace tavrin {
namespace {

// Two absent accounts do not count as the same one: without an id nothing shows that one account
// owns both calendars, so such copies are replaced, not moved.
bool same_account(const std::optional<std::string>& first,
                  const std::optional<std::string>& second) {
  return first && second && *first == *second;
}

std::string text_of(const GoogleEvent& event, const char* name) {
  const auto found = event.find(name);
  return found != event.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Failures every later copy would meet too: the run ends with them.
bool ends_the_moves(const std::exception& error) {
  return dynamic_cast<const SyncStopped*>(&error) || dynamic_cast<const GoogleAccessRevoked*>(&error);
}

// Serves one run of one job. It keeps references to the database, the client function and the log,
// so these must outlive it.
class CopyMover {
 public:
  CopyMover(SyncDB& db, const SyncPair& pair, const ClientForCalendar& client_for,
            const LogFunction& log)
      : db_(db),
        pair_id_(pair.id),
        calendar_(pair.google_calendar_id.value_or("")),
        account_(pair.google_account_id),
        client_for_(client_for),
        log_(log) {}

  void carry(const PendingMove& copy) {
    // Plain equality, unlike same_account: with the calendar unchanged, two absent accounts match
    // here and the copy stays where it is.
    if (copy.from_calendar_id == calendar_ && copy.from_account_id == account_) {
      db_.drop_pending_move(pair_id_, copy.outlook_id);  // pointed back before it moved
      return;
    }
    // The client is for the account the copy is in now. adopt_or_forget also uses it to read the
    // new calendar, which works because other accounts have already gone to replace by then.
    const std::shared_ptr<GoogleCalendar> source =
        client_for_(copy.from_account_id, copy.from_calendar_id);
    if (!same_account(copy.from_account_id, account_)) return replace(*source, copy);
    const MovedEvent answer =
        source->move_event(copy.from_calendar_id, copy.google_event_id, calendar_);
    switch (answer.outcome) {
      case MoveOutcome::moved:
        return settle(copy, answer.id, answer.etag);
      case MoveOutcome::not_in_source:
        return adopt_or_forget(*source, copy);
      case MoveOutcome::not_movable:
        log_("Cannot move '" + subject(copy) + "', making it anew: " + answer.refusal);
        return replace(*source, copy);
    }
  }

  MoveReport report;

  static std::string subject(const PendingMove& copy) {
    return copy.subject.value_or("(unknown)");
  }

 private:
  void settle(const PendingMove& copy, const std::string& id, const std::string& etag) {
    // An empty id, as text_of gives for a missing member, keeps the id already known.
    db_.settle_moved_copy(pair_id_, copy.outlook_id, id.empty() ? copy.google_event_id : id, etag);
    ++report.moved;
  }

  // The old calendar has no such copy: an earlier move whose answer or record was lost took it
  // to the new calendar (with its id), or it was deleted there.
  void adopt_or_forget(GoogleCalendar& source, const PendingMove& copy) {
    const std::optional<GoogleEvent> found = source.get_event(calendar_, copy.google_event_id);
    // Google can still return a deleted event, with the status "cancelled", so finding one is not
    // enough to adopt it.
    if (found && text_of(*found, "status") != "cancelled") {
      return settle(copy, text_of(*found, "id"), text_of(*found, "etag"));
    }
    forget(copy);
  }

  void replace(GoogleCalendar& source, const PendingMove& copy) {
    // Delete before forgetting: if the deletion throws, the pending entry survives and the next
    // run tries again. The other order could leave the old event in place with no record of it.
    source.delete_event(copy.from_calendar_id, copy.google_event_id);  // already gone is fine
    forget(copy);
  }

  void forget(const PendingMove& copy) {
    db_.forget_unmoved_copy(pair_id_, copy.outlook_id);
    ++report.replaced;
  }

  SyncDB& db_;
  const std::string pair_id_;
  const std::string calendar_;
  const std::optional<std::string> account_;
  const ClientForCalendar& client_for_;
  const LogFunction& log_;
};

}  // namespace

bool is_repointed(const SyncPair& stored, const SyncPair& target) {
  // A missing calendar equals an empty one, but a missing account differs from an empty one.
  return stored.google_calendar_id.value_or("") != target.google_calendar_id.value_or("") ||
         stored.google_account_id != target.google_account_id;
}

RepointCounts repoint_counts(SyncDB& db, const SyncPair& stored, const SyncPair& target) {
  const auto count_from = [&](const std::string& calendar,
                              const std::optional<std::string>& account, std::int64_t copies,
                              RepointCounts& counts) {
    // Copies already in the target calendar count as neither, as carry only drops their entries.
    if (calendar == target.google_calendar_id.value_or("") && account == target.google_account_id) {
      return;
    }
    (same_account(account, target.google_account_id) ? counts.moved : counts.replaced) += copies;
  };
  RepointCounts counts;
  const std::vector<PendingMove> pending = db.get_pending_moves(stored.id);
  for (const PendingMove& copy : pending) {
    count_from(copy.from_calendar_id, copy.from_account_id, 1, counts);
  }
  // Pending copies are part of the synced count, so they are taken off. With 10 synced and 3 still
  // in calendar A after a change to B, going back to A in the same account counts 7 as moved and
  // the 3 not at all.
  const auto settled = db.get_synced_count(stored.id) - static_cast<std::int64_t>(pending.size());
  count_from(stored.google_calendar_id.value_or(""), stored.google_account_id, settled, counts);
  return counts;
}

void record_repointing(SyncDB& db, const SyncPair& stored) {
  db.record_pending_moves(stored.id, stored.google_calendar_id.value_or(""),
                          stored.google_account_id);
}

MoveReport move_pending_copies(SyncDB& db, const SyncPair& pair,
                               const ClientForCalendar& client_for, const LogFunction& log,
                               const StopRequested& stop_requested) {
  const std::vector<PendingMove> pending = db.get_pending_moves(pair.id);
  CopyMover mover(db, pair, client_for, log);
  if (pending.empty()) return mover.report;
  log("Moving " + std::to_string(pending.size()) + " copies of pair " + pair.id + " to " +
      pair.google_calendar_id.value_or(""));
  for (const PendingMove& copy : pending) {
    try {
      // Inside the try, so a stop is reported like a failed copy and then ends the loop. The
      // copies after it stay pending without an error text of their own.
      end_run_if_stopping(stop_requested);
      mover.carry(copy);
    } catch (const std::exception& error) {
      const std::string subject = CopyMover::subject(copy);
      mover.report.errors.push_back("Move '" + subject + "': " + error.what());
      log("ERROR moving '" + subject + "': " + error.what());
      if (ends_the_moves(error)) break;
    }
  }
  log("Moved " + std::to_string(mover.report.moved) + " copies of pair " + pair.id + "; " +
      std::to_string(mover.report.replaced) + " to be made anew");
  return mover.report;
}

}  // namespace tavrin
