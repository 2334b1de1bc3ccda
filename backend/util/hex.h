// Hexadecimal text of bytes, and bytes of hexadecimal text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Lower-case digits.
std::string to_hex(const unsigned char* bytes, std::size_t count);
std::string to_hex(std::string_view bytes);

// The bytes of an even number of hexadecimal digits of either case; nothing for any other text.
std::optional<std::string> from_hex(std::string_view text);

}  // namespace tavrin
