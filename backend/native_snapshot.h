// The native snapshot: the document of one New Outlook read, printed by the reader process and
// checked and handed on by the parent, with the New Outlook form of the Outlook calendar record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "outlook_event.h"

namespace tavrin {

inline constexpr int NATIVE_SNAPSHOT_SCHEMA = 1;
inline constexpr const char* NATIVE_SOURCE = "native";

struct NativeCalendar {
  std::int64_t id = 0;  // negative: marks a New Outlook calendar everywhere
  std::string name;
  std::string account;  // the owning account's address in lower case
  std::int64_t event_count = 0;
  std::string source = NATIVE_SOURCE;
  std::optional<std::string> error;  // why this calendar must not be synced now
  std::string cache_start;           // the range Outlook holds locally, ISO 8601 in UTC
  std::string cache_end;
  bool range_cached = true;  // the asked window lies inside the cached range
  std::int64_t view_state = 0;
  std::int64_t read_access = 0;

  bool operator==(const NativeCalendar&) const = default;
};

struct NativeSnapshot {
  int schema = NATIVE_SNAPSHOT_SCHEMA;
  bool migrated = false;
  std::vector<NativeCalendar> calendars;  // in store order
  std::vector<OutlookEvent> events;       // empty when no window was asked for
  std::int64_t generation = 0;            // HxCore's store generation, passed through unread
  std::string captured_at;
};

nlohmann::ordered_json to_json(const NativeCalendar& calendar);
nlohmann::ordered_json to_json(const NativeSnapshot& snapshot);

// Throws AppError when `document` does not have the snapshot's shape.
NativeSnapshot native_snapshot_from_json(const nlohmann::ordered_json& document);

}  // namespace tavrin
