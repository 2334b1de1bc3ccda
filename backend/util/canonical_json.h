// Canonical JSON: one fixed text for one JSON value, so that digests over records (New Outlook
// identities and change tokens) come out the same in every read and on every machine.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tavrin {

// The JSON text of `value` with object keys sorted by code point, ", " between elements and ": "
// between key and value, no other white space, and only ASCII: every other character is a \u
// escape with four lower-case hex digits (a surrogate pair beyond the Basic Multilingual Plane);
// quote, backslash, \b, \f, \n, \r and \t use their short escapes and other control characters
// (DEL included) \u00XX. Integers are decimal. Throws AppError for text that is not valid UTF-8.
std::string canonical_json(const nlohmann::json& value);
std::string canonical_json(const nlohmann::ordered_json& value);

}  // namespace tavrin
