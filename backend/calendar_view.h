// calendar_view: the calendar view's local picture of every job's Outlook events, one cached row
// per event (or occurrence of a series) per job, each with a sync status derived only from what
// the sync recorded locally: the job's mappings, the errors of the last run, the user's hidden
// list and what the last check of Google found. Google is never asked here. The picture is rebuilt after every sync run (store_snapshot) and on
// "Refresh from Outlook" (refresh_pair_cache, which reads Outlook only); between two snapshots only
// hiding or unhiding one event, and a check of the job's copies in Google (show_google_drift),
// change a row.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "outlook_window.h"
#include "sync_db.h"

namespace tavrin {

class GoogleCalendar;
class OutlookCalendar;
struct SyncPair;

// A large meeting must not bloat the cache or the answers: rows keep this many attendee records
// and count the rest in `attendee_count`.
inline constexpr std::size_t MAX_CACHED_ATTENDEES = 100;

// The error text of each event whose Google action failed in a run, by Outlook key.
using EventErrors = std::map<std::string, std::string>;

// The events of a snapshot as (key, record) pairs in order: the entries of a read map under their
// keys, or a list of records under their ids as text. Refers to the caller's records, so it lives
// only as long as the call it is passed to.
class KeyedEvents {
 public:
  struct Entry {
    std::string key;
    const OutlookEvent* event;
  };

  // Not explicit: callers pass the read map or the list they have.
  KeyedEvents(const OutlookEventMap& events);
  KeyedEvents(const std::vector<OutlookEvent>& events);

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// The status of one cached row and the text that explains it.
struct CacheStatus {
  // "synced", "pending", "skipped", "error", "hidden", "changed_in_google" or "deleted_in_google"
  std::string status;
  std::optional<std::string> detail;

  bool operator==(const CacheStatus&) const = default;
};

// What a snapshot derives its statuses from besides the events, each by Outlook key.
struct SnapshotState {
  std::map<std::string, Mapping> mappings;
  EventErrors errors;                                  // of the run that wrote the snapshot
  RowDigests previous_rows;                            // the job's rows before the snapshot
  std::set<std::string> hidden;
  std::map<std::string, DriftKind> drift;  // what the last check of Google found
  bool include_recurring = true;
};

// An Outlook start or end time as stored in the cache: ISO 8601 to the second, with the offset
// the value carries (New Outlook) or without one (classic Outlook's wall times); for an all-day
// event the value's own date followed by "T00:00:00". Reads ISO 8601 dates and date-times, with or
// without offset, and the date texts of classic Outlook. Nothing when the value is absent, empty
// or unreadable.
std::optional<std::string> to_iso(const std::optional<std::string>& value, bool all_day);

// One row per event, in the events' order, captured at `now`; events whose start or end cannot
// be read are left out.
std::vector<EventCacheRow> build_cache_rows(std::string_view pair_id, const KeyedEvents& events,
                                            const SnapshotState& state,
                                            std::chrono::system_clock::time_point now);

// Replaces the job's cached rows by rows built from `events`, the job's current mappings and
// hidden list, the rows it replaces, and the run's errors, writing only the rows that changed.
// The mappings are those of `mappings` when nothing was written since they were read. One
// transaction: if it fails, the old rows stay. Not to be run for one job on two threads at once.
// Returns how many rows the job now has.
std::size_t store_snapshot(SyncDB& db, std::string_view pair_id, const KeyedEvents& events,
                           bool include_recurring = true, const EventErrors& errors = {},
                           std::optional<MappingsRead> mappings = std::nullopt);

// How a refresh reaches Outlook: one job's window read. Abstract so tests can script the read.
class OutlookWindowSource {
 public:
  virtual ~OutlookWindowSource() = default;
  // Throws OutlookReadError when Outlook cannot be read.
  virtual OutlookWindowRead read_window(const OutlookWindowRequest& request,
                                        const LogFunction& log) = 0;
};

// The window read of collect_outlook_events over `outlook`, around the current time.
class OutlookCalendarWindow final : public OutlookWindowSource {
 public:
  explicit OutlookCalendarWindow(OutlookCalendar& outlook) : outlook_(outlook) {}
  OutlookWindowRead read_window(const OutlookWindowRequest& request,
                                const LogFunction& log) override;

 private:
  OutlookCalendar& outlook_;
};

// Reads the job's window from Outlook (never Google) and stores it as the job's snapshot, with no
// errors of its own, so an event's last error stays until it changes in Outlook. Throws AppError
// "This job has no Outlook calendar selected." for a job without one, and passes a read failure
// on unchanged; either way the job's rows stay as they were. `log` may be empty. Returns how many
// rows the job now has.
std::size_t refresh_pair_cache(SyncDB& db, const SyncPair& pair,
                                              OutlookWindowSource& outlook,
                                              const LogFunction& log = {});

// The calendar view event the API answers for one row: every column under its own name, the five
// flags as booleans, and `attendees` as a list (empty when the stored text is empty or not a
// JSON list).
nlohmann::ordered_json serialize_row(const EventCacheRow& row);

// Gives the job's cached rows the statuses of what the last check of Google found
// ("changed_in_google", "deleted_in_google"), and takes them from rows whose copies it found as
// written.
void show_google_drift(SyncDB& db, std::string_view pair_id);

// Hides the job's event `outlook_key` (it stops being synced and its Google copy is removed), or
// unhides it. The Google copy is removed here only when the job has a Google calendar and `google`
// is given; otherwise the next sync removes a mapped copy. An unmapped event's copy, left untracked
// by a run that lost its insert's answer, is looked up by its fixed id and removed when it carries
// the job's marker. A failed removal still hides the event and is noted in the sync log and `log`
// (and, for a mapped copy, in its row); it never reaches the caller.
// Returns the updated row as a calendar view event, or nothing when the event is not cached (the
// hidden list changes all the same). `log` may be empty.
std::optional<nlohmann::ordered_json> set_event_hidden(SyncDB& db, const SyncPair& pair,
                                                       std::string_view outlook_key, bool hidden,
                                                       GoogleCalendar* google = nullptr,
                                                       const LogFunction& log = {});

namespace detail {

// What the status of one event is derived from. Pointers are null when there is none.
struct StatusFacts {
  const OutlookEvent* event = nullptr;
  bool is_occurrence = false;               // the record says so, or its key is an expansion's
  const Mapping* mapping = nullptr;         // the job's mapping for the key
  const std::string* error = nullptr;       // the run's error for the key
  const CachedRowDigest* previous = nullptr;  // the row the last snapshot left for the key
  bool include_recurring = true;
  bool hidden = false;
  const DriftKind* drift = nullptr;  // what the last check of Google found of the copy
};

// The status rules, in order; the first that applies decides.
CacheStatus status_for(const StatusFacts& facts);

}  // namespace detail

}  // namespace tavrin
