/*
 * Hashes in one call to OpenSSL's EVP interface; the hexadecimal form is the raw digest passed
 * through to_hex.
 */
#include "util/sha256.h"

#include <openssl/evp.h>

#include "util/app_error.h"
#include "util/hex.h"

namespace tavrin {

std::string sha256_bytes(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw AppError("SHA-256 digest failed.");
  }
  // The buffer fits EVP's largest digest; length cuts it down.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256_bytes(data)); }

}  // namespace tavrin
