/*
 * Pairs each request entry with a numeric id from begin(), so that finish() can fill in the right
 * status later, with one mutex held through every operation.
 */
#include "request_log.h"

#include <algorithm>

namespace fake_google {

RequestLog::EntryId RequestLog::begin(nlohmann::ordered_json entry) {
  std::lock_guard lock(mutex_);
  entry["status"] = nullptr;
  entries_.emplace_back(next_id_, std::move(entry));
  return next_id_++;
}

void RequestLog::finish(EntryId id, int status, bool answer_dropped) {
  std::lock_guard lock(mutex_);
  // Searching from the back reaches the latest requests first.
  const auto found = std::find_if(entries_.rbegin(), entries_.rend(),
                                  [id](const auto& entry) { return entry.first == id; });
  if (found == entries_.rend()) return;
  found->second["status"] = status;
  if (answer_dropped) found->second["answer_dropped"] = true;
}

nlohmann::ordered_json RequestLog::entries() const {
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [id, entry] : entries_) list.push_back(entry);
  return list;
}

// next_id_ keeps counting, so a late finish() for a cleared entry cannot hit a newer one.
void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace fake_google
