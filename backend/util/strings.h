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

// `text` without leading and trailing ASCII white space (space, tab, CR, LF, FF, VT).
std::string_view trim(std::string_view text);

// ASCII-only case folding: outside input names things in ASCII (iCalendar names, AppleScript
// booleans), and other bytes must pass through untouched.
std::string ascii_lower(std::string_view text);
bool equals_ignoring_case(std::string_view text, std::string_view other);
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

}  // namespace tavrin
