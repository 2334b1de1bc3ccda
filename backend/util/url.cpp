/*
 * Percent-encodes text byte by byte and joins encoded pairs into a query or form body.
 */
#include "util/url.h"

namespace tavrin {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char raw : text) {
    // A negative char would make c >> 4 a negative index; as unsigned, byte 0xC3 gives "%C3".
    const auto c = static_cast<unsigned char>(raw);
    if (is_unreserved(c)) {
      encoded += raw;
    } else {
      encoded += '%';
      encoded += kDigits[c >> 4];
      encoded += kDigits[c & 0x0f];
    }
  }
  return encoded;
}

std::string encode_query(const QueryParameters& parameters) {
  std::string query;
  for (const auto& [name, value] : parameters) {
    if (!query.empty()) query += '&';
    // Each side is encoded before joining, so an '&' or '=' inside a value cannot pass for a
    // separator.
    query += percent_encode(name) + '=' + percent_encode(value);
  }
  return query;
}

}  // namespace tavrin
