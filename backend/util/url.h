// Percent-encoding of URL parts and of form bodies, for the requests sent to Google.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

using QueryParameters = std::vector<std::pair<std::string, std::string>>;

// Every byte but RFC 3986's unreserved characters (letters, digits, "-", ".", "_", "~") as %XX,
// so the text is safe as one path segment, query value or form value.
std::string percent_encode(std::string_view text);

// "name=value&name=value" with both sides percent-encoded, in the given order: a URL query or an
// application/x-www-form-urlencoded body.
std::string encode_query(const QueryParameters& parameters);

}  // namespace tavrin
