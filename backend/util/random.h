// Random values from the system's cryptographic generator: ids, tokens, temporary names.
#pragma once

#include <cstddef>
#include <string>

namespace tavrin {

// 2 * `byte_count` lower-case hexadecimal digits.
std::string random_hex(std::size_t byte_count);

}  // namespace tavrin
