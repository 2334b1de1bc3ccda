// Base64 (RFC 4648): the standard alphabet with padding (minisign keys and signatures), and
// base64url without padding (PKCE challenges and the payload of ID tokens).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

std::string base64_encode(std::string_view bytes);

// Only the standard alphabet with its "=" padding, no white space; nothing for any other text.
std::optional<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);

// Accepts the text with or without "=" padding; nothing when it is not base64url.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tavrin
