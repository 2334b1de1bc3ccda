/*
 * Answers requests for calendar events with shared JSON text, made again only when the event
 * cache's version has moved. A request first finds or adds its selection's entry under the map
 * lock, then takes that entry's own lock to compare versions and, if need be, read, sort and dump
 * the rows. Different selections therefore don't wait for each other's production.
 */
#include "calendar_payload.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "calendar_view.h"

namespace tavrin {
namespace {

std::vector<EventCacheRow> sorted_rows(SyncDB& db, const std::vector<std::string>& pair_ids,
                                       const std::optional<std::string>& start,
                                       const std::optional<std::string>& end) {
  std::vector<EventCacheRow> rows;
  for (const std::string& pair_id : pair_ids) {
    std::vector<EventCacheRow> cached = db.get_cached_events(pair_id, start, end);
    rows.insert(rows.end(), std::make_move_iterator(cached.begin()),
                std::make_move_iterator(cached.end()));
  }
  // Start times compare as text, so "2024-05-01T00:00:00" precedes "2024-05-01T09:00:00", and a
  // row without one sorts first.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const EventCacheRow& left, const EventCacheRow& right) {
                     const auto key = [](const EventCacheRow& row) {
                       return std::make_pair(row.start_time.value_or(""), row.subject.value_or(""));
                     };
                     return key(left) < key(right);
                   });
  return rows;
}

// The text the whole array would dump to, made one event at a time so that no document of every
// event is ever held.
std::string events_text(const std::vector<EventCacheRow>& rows) {
  std::string text = "[";
  for (const EventCacheRow& row : rows) {
    // Anything beyond the opening bracket means an event came before; no rows give "[]".
    if (text.size() > 1) text += ',';
    // The default handler would throw on invalid UTF-8, and one bad subject would cost the whole
    // answer.
    text +=
        serialize_row(row).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  text += ']';
  return text;
}

}  // namespace

CalendarPayloadCache::CalendarPayloadCache(std::size_t max_selections)
    : max_selections_(max_selections) {}

std::shared_ptr<const std::string> CalendarPayloadCache::events_json(
    SyncDB& db, const std::vector<std::string>& pair_ids, const std::optional<std::string>& start,
    const std::optional<std::string>& end) {
  // Declared before the guard, so the mutex outlives its lock even if the entry is evicted
  // meanwhile.
  const std::shared_ptr<Entry> entry = entry_for({pair_ids, start, end});
  std::lock_guard production(entry->production);
  // Taken before the rows are read: a write in between makes the next request produce again.
  const TableVersion version = db.event_cache_version();
  // If production throws, text and version both stay as they were, and the next request tries
  // again.
  if (!entry->json || entry->version != version) {
    entry->json =
        std::make_shared<const std::string>(events_text(sorted_rows(db, pair_ids, start, end)));
    entry->version = version;
  }
  return entry->json;
}

std::shared_ptr<CalendarPayloadCache::Entry> CalendarPayloadCache::entry_for(Selection selection) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<Entry>& slot = entries_[std::move(selection)];
  if (!slot) slot = std::make_shared<Entry>();
  // Stamped before the eviction below, where a new entry still at 0 would count as the oldest.
  slot->last_asked = ++asks_;
  const std::shared_ptr<Entry> entry = slot;
  // A call adds at most one entry, so one removal restores the limit: with 8 allowed, the ninth
  // selection drops one.
  if (entries_.size() > max_selections_) {
    // A request still holding the evicted entry finishes with it.
    const auto oldest =
        std::min_element(entries_.begin(), entries_.end(), [](const auto& left, const auto& right) {
          return left.second->last_asked < right.second->last_asked;
        });
    entries_.erase(oldest);
  }
  return entry;
}

}  // namespace tavrin
