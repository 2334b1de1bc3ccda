// Sync job ids, shared by the configuration store, the sync state database and the HTTP API.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The id of the single job of the first release; the database files its rows under it when no
// job id is given.
inline constexpr std::string_view DEFAULT_PAIR_ID = "default";

// The longest id a caller may give a new job.
inline constexpr std::size_t MAX_NEW_PAIR_ID_LENGTH = 100;

// A fresh job id: "pair_" followed by 10 random lower-case hexadecimal digits.
std::string new_pair_id();

// Why `id` cannot name a new job, as a sentence; nothing for up to MAX_NEW_PAIR_ID_LENGTH ASCII
// letters, digits, "_" and "-". Such an id is one segment of a URL path and reads safely in a log
// line. Ids stored before this rule keep working.
std::optional<std::string> new_pair_id_problem(std::string_view id);

}  // namespace tavrin
