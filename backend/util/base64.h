// Base64url (RFC 4648, section 5) without padding: PKCE challenges and the payload of ID tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

std::string base64url_encode(std::string_view bytes);

// Accepts the text with or without "=" padding; nothing when it is not base64url.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tavrin
