// Small text helpers shared by components that read numbers and names from outside input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The whole text as a decimal integer (an optional leading sign, digits only, no blanks),
// or nothing when it is not one or does not fit.
std::optional<std::int64_t> parse_integer(std::string_view text);

// The text without leading and trailing ASCII white space.
std::string_view trim_blanks(std::string_view text);

// The text with ASCII letters in lower case; other bytes (UTF-8 included) stay as they are.
std::string to_lower_ascii(std::string_view text);

}  // namespace tavrin
