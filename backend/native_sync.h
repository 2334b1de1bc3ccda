// native_sync: the sync of a New Outlook job, in two steps. `plan` reads the job's calendar from
// New Outlook and its copies from Google and decides one action per event, writing nothing;
// `apply_plan` carries the actions out through GoogleCalendar and SyncDB.
//
// Rules the planner keeps, stricter than the classic Outlook comparison:
//   1. Identity: a copy's Google id is "tv" + SHA-256(job id, NUL, Outlook id), and the copy
//      carries that digest as the private property tavrinSource, so a copy is found again without
//      its mapping: one an interrupted run left unmapped is adopted (or removed, when its event is
//      hidden or cancelled), and one the job deleted itself (its event was hidden or cancelled, or
//      the job reset) is restored when its event needs a copy again. A copy deleted in Google while
//      its mapping stood was deleted by the user and is not made again.
//   2. Absence is never deletion: an event missing from a read keeps its copy and its mapping; only
//      an event Outlook reports cancelled, or one the user hid, is deleted from Google.
//   3. A copy is written only when it differs from the wanted body, and every change or deletion of
//      an existing copy is conditional on the ETag that was read (412 fails that one item).
//   4. A job is bound to one New Outlook calendar on its first run; a job with mappings but no
//      binding (left from a classic Outlook source) is refused until its identities are migrated.
//
// Every failure of `plan` happens before any write. `apply_plan` binds before its first Google
// write and records the failure of one item in that item and in the result, then goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "deletion_guard.h"
#include "google_calendar.h"
#include "outlook_event.h"
#include "outlook_native.h"
#include "recurrence.h"
#include "sync_pair_id.h"
#include "sync_result.h"
#include "util/iso_time.h"

namespace tavrin {

class SyncDB;

namespace native_sync {

// Where the planner reads New Outlook: only the one call it needs, so tests can script reads.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // The calendar's events between `start` and `end`; throws AppError with the user's text when the
  // calendar cannot be read.
  virtual NativeSelection get_snapshot(std::int64_t calendar_id, Instant start, Instant end) = 0;
};

// The real source: reads through OutlookNative (a reader process per call).
class OutlookNativeSource : public SnapshotSource {
 public:
  explicit OutlookNativeSource(const OutlookNative& outlook) : outlook_(outlook) {}
  NativeSelection get_snapshot(std::int64_t calendar_id, Instant start, Instant end) override {
    return outlook_.get_snapshot(calendar_id, start, end);
  }

 private:
  const OutlookNative& outlook_;
};

// One New Outlook job as the planner needs it.
struct NativeJob {
  std::string pair_id{DEFAULT_PAIR_ID};
  std::int64_t calendar_id = 0;  // the New Outlook calendar (negative)
  std::string google_calendar_id;
  int days_back = 7;
  int days_ahead = 30;
  bool include_recurring = true;
  bool delete_removed = true;
  bool copy_attendees = false;
  std::int64_t deletion_guard_percent = 50;  // see deletion_guard.h
};

// `remove` is the action the user reads as "delete" (a keyword in C++).
enum class Action { create, update, remove, keep, skip };

// "create", "update", "delete", "keep", "skip".
std::string_view action_name(Action action);

struct ActionItem {
  Action action = Action::skip;
  std::string reason;  // why the planner chose the action, for logs and tests
  OutlookEvent event;
  // The mapping's Google id, or the id of the job's own copy found in Google without a mapping
  // (`adopted`); none when the event has neither.
  std::optional<std::string> google_id;
  bool adopted = false;
  // The wanted body for create and update, and for keep after a comparison; none for hidden and
  // cancelled events.
  std::optional<GoogleEvent> body;
  std::optional<std::string> etag;  // the current Google event's revision
  // The current, not cancelled Google event for google_id, as it was read.
  std::optional<GoogleEvent> current;
  std::optional<std::string> error;  // set by apply_plan when carrying the item out failed
};

struct Proposal {
  std::string pair_id;
  std::int64_t calendar_id = 0;
  std::string google_calendar_id;
  std::vector<ActionItem> actions;          // one per event considered, in the read's order
  bool bind_source = false;                 // the job has no binding yet: apply_plan binds it first
  std::int64_t preserved_legacy_count = 0;  // mappings whose Outlook id is not "hx:…"
  std::vector<std::string> warnings;        // logged by apply_plan before it acts
  // The guard's decision on the cancellations; the ones it did not let through are planned as
  // "keep". apply_plan records it.
  DeletionReview deletions;
};

// Decides the actions of one run for `job` at `now` (the window is placed in the machine's IANA
// zone). Reads Outlook and Google, writes nothing. Throws AppError with the user's text for a read
// failure, a binding conflict, ambiguous identities, a body that cannot be built, a Google read
// failure or a Google event without revision.
Proposal plan(SnapshotSource& outlook, GoogleCalendar& google, SyncDB& db, const NativeJob& job,
              std::chrono::system_clock::time_point now);

// Carries `proposal` out and adds its counts, titles and errors to `result`, which it returns;
// every Google write goes into the job's run journal.
// Throws when binding the job fails (before any Google write), and SyncStopped when
// `stop_requested` answers true before an item that writes Google (the items before it stay
// carried out); one item's failure is recorded in the item (`error`) and in `result.errors` as
// "<Action> <title>: <error>".
SyncResult& apply_plan(GoogleCalendar& google, SyncDB& db, Proposal& proposal, SyncResult& result,
                       const LogFunction& log, const StopRequested& stop_requested = {});

// The form in which a wanted body and a Google event are compared: summary, location, start, end,
// visibility, transparency, reminders and attendees, with Google's defaults filled in (no
// attendees counts as an empty list and no summary or location as empty text, which Google leaves
// out of its answers), times as instants (seconds since 1970) and lists sorted. A missing start,
// end or reminders stays absent.
nlohmann::ordered_json comparable(const GoogleEvent& event);

// True when `current` equals `wanted` in every compared member that `wanted` itself has; members
// `wanted` lacks (attendees when they are not copied) are not looked at.
bool matches_wanted(const GoogleEvent& current, const GoogleEvent& wanted);

}  // namespace native_sync
}  // namespace tavrin
