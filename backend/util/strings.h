// Small text helpers shared by components that read numbers and names from outside input.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin {

// The whole text as a decimal integer (an optional leading sign, digits only, no blanks),
// or nothing when it is not one or does not fit.
std::optional<std::int64_t> parse_integer(std::string_view text);

}  // namespace tavrin
