// The encodings the fake speaks on the wire: base64url (JWTs, PKCE challenges, page tokens,
// event links), percent-encoding of redirect parameters, and form bodies.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace fake_google {

using Parameters = std::multimap<std::string, std::string>;

// Base64url without padding, as JWTs and PKCE use it.
std::string base64url_encode(std::string_view bytes);
// False when `text` is not base64url (padding is accepted).
bool base64url_decode(std::string_view text, std::string& bytes);

// Percent-encodes everything but RFC 3986's unreserved characters and the "/" and ":" that
// Google leaves readable in its redirects.
std::string percent_encode(std::string_view text);

// A request path with its percent-escapes decoded ("+" stays itself, unlike in a form).
std::string decode_path(const std::string& path);

// An application/x-www-form-urlencoded body as name-value pairs.
Parameters decode_form(const std::string& body);

// Parameters as a JSON object; a name given more than once maps to the array of its values.
nlohmann::ordered_json parameters_to_json(const Parameters& parameters);

}  // namespace fake_google
