/*
 * Converts bytes to hexadecimal text and back, two digits a byte with the high half first, so
 * from_hex undoes to_hex.
 */
#include "util/hex.h"

namespace tavrin {
namespace {

int digit_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
  }
  return text;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::optional<std::string> from_hex(std::string_view text) {
  // The loop reads text[i + 1] without a check of its own, so an odd length has to be refused
  // here.
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit_value(text[i]);
    const int low = digit_value(text[i + 1]);
    // One bad digit (-1) rejects the whole text; no partial result gets out.
    if (high < 0 || low < 0) return std::nullopt;
    // "a5" gives 10 * 16 + 5 = 165.
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

}  // namespace tavrin
