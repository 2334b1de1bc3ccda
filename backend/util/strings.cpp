/*
 * Parses integers and UTF-8 strictly, and trims and compares text by ASCII rules that do not
 * depend on the locale. The two parsers accept the whole text or return nothing. trim returns a
 * view into its argument, so the result lasts only as long as the caller's characters.
 */
#include "util/strings.h"

#include <algorithm>
#include <charconv>

namespace tavrin {

// "+7" gives 7, while "+-7" keeps its plus and is refused by from_chars.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  // from_chars takes a leading '-' but not '+'.
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // Empty or overflowing text sets error; "12a" stops before the end.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  // An all-blank text has to leave here, since substr throws when it starts at npos.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool equals_ignoring_case(std::string_view text, std::string_view other) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return text.size() == other.size() &&
         std::equal(text.begin(), text.end(), other.begin(),
                    [&lower](char a, char b) { return lower(a) == lower(b); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string codes;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at++]);
    int continuation = 0;
    char32_t code = 0;
    // The smallest code that needs this many bytes; anything lower is overlong. C0 80 decodes to
    // 0, below 0x80, and is refused.
    char32_t minimum = 0;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      continuation = 1, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      continuation = 2, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      continuation = 3, code = lead & 0x07, minimum = 0x10000;
    } else {
      // A continuation byte (80 to BF) or F8 and above cannot start a character.
      return std::nullopt;
    }
    for (int i = 0; i < continuation; ++i) {
      if (at >= text.size()) return std::nullopt;
      const auto byte = static_cast<unsigned char>(text[at++]);
      if ((byte & 0xC0) != 0x80) return std::nullopt;
      // Each further byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
      code = (code << 6) | (byte & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    codes += code;
  }
  return codes;
}

}  // namespace tavrin
