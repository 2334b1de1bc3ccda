// The calendar view's events as the local API answers them, serialised once for each selection of
// jobs and window and shared by every request that asks for the same selection while the cache
// rows stay as they are. Many clients polling a large window thus cost one read and one
// serialisation, and their answers share one copy of the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sync_db.h"

namespace tavrin {

class CalendarPayloadCache {
 public:
  // Keeps the texts of the `max_selections` selections asked for most recently.
  explicit CalendarPayloadCache(std::size_t max_selections = 8);

  // The JSON array of the cached events of `pair_ids` that overlap [start, end), ordered by start
  // time and then subject, ties in the order of `pair_ids` and then of the database; each event
  // as serialize_row gives it. Produced again once any write to the event cache has been made.
  std::shared_ptr<const std::string> events_json(SyncDB& db,
                                                 const std::vector<std::string>& pair_ids,
                                                 const std::optional<std::string>& start,
                                                 const std::optional<std::string>& end);

 private:
  using Selection =
      std::tuple<std::vector<std::string>, std::optional<std::string>, std::optional<std::string>>;
  struct Entry {
    std::mutex production;  // one request produces the text, the others wait and share it
    TableVersion version;
    std::shared_ptr<const std::string> json;
    std::uint64_t last_asked = 0;
  };

  std::shared_ptr<Entry> entry_for(Selection selection);

  const std::size_t max_selections_;
  std::mutex mutex_;  // guards entries_ and asks_; never held while an entry is produced
  std::map<Selection, std::shared_ptr<Entry>> entries_;
  std::uint64_t asks_ = 0;
};

}  // namespace tavrin
