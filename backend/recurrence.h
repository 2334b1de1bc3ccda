// Expansion of classic Outlook's recurring series into single occurrences inside a sync window,
// so that Google only ever receives ordinary events, each with an id that is stable across runs.
//
// The occurrences of a series are exactly those that RFC 5545 defines for its rule, its start and
// its deleted occurrences (EXDATE), limited to the window; libical's recurrence iterator decides
// them. A series repeats in its own zone (the TZID of its start; the machine's zone when it has
// none or an unknown one), so that its wall time holds there across daylight saving changes, and
// its occurrences are then given in the machine's local time, as classic Outlook gives every
// date. A series whose rule cannot be read yields no occurrence and is reported on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <date/date.h>

#include "outlook_event.h"
#include "util/local_time.h"

namespace date {
class time_zone;
}

namespace tavrin {

using LogFunction = std::function<void(const std::string&)>;

// At most this many occurrences of one series are produced per read.
inline constexpr std::size_t OCCURRENCE_LIMIT = 365;

// The part of the calendar that one read covers: local wall times in `zone`, both with the time of
// day of the moment the window was taken (they are not midnights). `zone` is required: it is the
// machine's, in which classic Outlook's date texts are written.
struct SyncWindow {
  LocalTime start;
  LocalTime end;
  const date::time_zone* zone = nullptr;
};

// now − days_back days to now + days_ahead days, counted in local wall time, to the microsecond.
SyncWindow window_around(std::chrono::system_clock::time_point now, const date::time_zone& zone,
                         int days_back, int days_ahead);

// The read map: records keyed by id text, in first-seen order. Putting a key that is already
// there replaces its record and keeps its position.
class OutlookEventMap {
 public:
  using Entry = std::pair<std::string, OutlookEvent>;

  void put(std::string key, OutlookEvent record);
  // Room for `count` records, so that putting them moves none.
  void reserve(std::size_t count);
  const OutlookEvent* find(const std::string& key) const;
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> positions_;
};

// The parameters of a recurrence rule: upper-cased key to value as written. Pieces without "="
// are ignored; a later duplicate key replaces an earlier one.
std::map<std::string, std::string> parse_rrule_params(std::string_view rule);

// A date as classic Outlook's AppleScript renders it ("Monday, January 5, 2026 at 9:00:00 AM" and
// three other forms), as local wall time. Names match without regard to case and the weekday is
// not checked against the date. Nothing when the text has none of the forms.
std::optional<date::local_seconds> try_parse_outlook_dt(std::string_view text);
// As above; throws AppError "Cannot parse: <text>" instead of returning nothing.
date::local_seconds parse_outlook_dt(std::string_view text);

// Whether a classic record lies in the window from `from` to `to` (overlaps_window). One whose
// dates cannot be read is kept: nothing says it lies outside.
bool classic_event_in_window(const OutlookEvent& record, LocalTime from, LocalTime to);

// A series master whose rule or dates cannot be read: nothing of it is copied, and nothing that
// was copied of it may be taken for deleted.
struct UnreadableSeries {
  std::string master_id;
  std::string subject;
  std::string error;  // one English sentence naming the rule
};

// Whether `outlook_id` is the master's own id or the id of one of its occurrences.
bool belongs_to_series(std::string_view outlook_id, std::string_view master_id);

struct ExpandedRead {
  OutlookEventMap events;
  std::vector<UnreadableSeries> unreadable_series;  // in the order of the records
};

// The expansion step of one calendar's read: every series master becomes its occurrences inside
// the window. A concrete (changed) occurrence replaces the generated one it was made from, found
// by its series' UID and its original start (RECURRENCE-ID; its own start date when it has none),
// and takes that one's id "<master id>_occ_<YYYYMMDD>", so that it updates the same Google copy;
// it does so wherever it was moved, and is itself kept only when it lies in the window. Other
// records pass with their rule cleared when they lie in the window. A series that cannot be read contributes nothing,
// its concrete occurrences neither, and is listed in `unreadable_series`. Taken by value: the
// records that pass are moved, not copied.
ExpandedRead expand_recurring_series(std::vector<OutlookEvent> records, const SyncWindow& window,
                                     const LogFunction& log);

}  // namespace tavrin
