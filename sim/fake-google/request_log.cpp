#include "request_log.h"

namespace fake_google {

void RequestLog::record(nlohmann::ordered_json entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

nlohmann::ordered_json RequestLog::entries() const {
  std::lock_guard lock(mutex_);
  return nlohmann::ordered_json(entries_);
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace fake_google
