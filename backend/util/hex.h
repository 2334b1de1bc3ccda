// Lower-case hexadecimal text of bytes.
#pragma once

#include <cstddef>
#include <string>

namespace tavrin {

std::string to_hex(const unsigned char* bytes, std::size_t count);

}  // namespace tavrin
