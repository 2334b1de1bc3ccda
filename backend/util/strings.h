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
std::string_view trim(std::string_view text);

// The text with ASCII letters in lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// Comparisons that ignore the case of ASCII letters only, for names outside input writes in
// ASCII (iCalendar names, AppleScript's booleans).
bool equals_ignoring_case(std::string_view text, std::string_view other);
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

// The code points of UTF-8 text, or nothing when it is not valid UTF-8 (overlong forms, surrogates
// and values beyond U+10FFFF are invalid).
std::optional<std::u32string> decode_utf8(std::string_view text);

}  // namespace tavrin
