#include "util/strings.h"

#include <charconv>

namespace tavrin {

std::optional<std::int64_t> parse_integer(std::string_view text) {
  // from_chars takes a leading '-' but not '+'.
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace tavrin
