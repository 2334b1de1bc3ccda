// SHA-256 digests as lower-case hexadecimal text (identities, change tokens, token file names) or
// as raw bytes (PKCE challenges).
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// The 32 bytes of the digest.
std::string sha256_bytes(std::string_view data);

}  // namespace tavrin
