/*
 * Fills a buffer from OpenSSL's generator and returns it as hexadecimal text, throwing rather than
 * returning bytes that were not filled.
 */
#include "util/random.h"

#include <openssl/rand.h>

#include <vector>

#include "util/app_error.h"
#include "util/hex.h"

namespace tavrin {

std::string random_hex(std::size_t byte_count) {
  std::vector<unsigned char> bytes(byte_count);
  if (byte_count > 0 && RAND_bytes(bytes.data(), static_cast<int>(byte_count)) != 1) {
    throw AppError("The system's random number generator failed.");
  }
  return to_hex(bytes.data(), bytes.size());
}

}  // namespace tavrin
