// Sync job ids, shared by the configuration store, the sync state database and the HTTP API.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// The id of the single job of the first release; the database files its rows under it when no
// job id is given.
inline constexpr std::string_view DEFAULT_PAIR_ID = "default";

// A fresh job id: "pair_" followed by 10 random lower-case hexadecimal digits.
std::string new_pair_id();

}  // namespace tavrin
