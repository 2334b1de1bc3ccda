/*
 * Parses version texts and ranks the results. The parser cuts off the build part, then the
 * pre-release, and checks each identifier before keeping it; the comparison relies on those
 * checks, above all on numeric identifiers having no leading zeros. Ranking goes from the three
 * numbers to the presence of a pre-release and then through its identifiers, and the first
 * difference decides.
 */
#include "semantic_version.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace tavrin {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

bool is_number_without_leading_zero(std::string_view text) {
  return is_digits(text) && (text.size() == 1 || text.front() != '0');
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!is_number_without_leading_zero(text)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for 64 bits, such as 18446744073709551616, fails here and makes the whole
  // version invalid instead of wrapping round.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    // Without a further separator `end` is npos, and the huge length is cut to the rest of the
    // text. Empty parts are kept: "1..2" gives "1", "" and "2", so the callers can refuse them.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::strong_ordering compare_identifiers(const std::string& left, const std::string& right) {
  const bool left_numeric = is_digits(left);
  const bool right_numeric = is_digits(right);
  if (left_numeric && right_numeric) {
    // Without leading zeros the longer number is the larger one, whatever its size.
    if (left.size() != right.size()) return left.size() <=> right.size();
    // Digits of equal length sort as text just as they do as numbers: "12" is below "15".
    return left.compare(right) <=> 0;
  }
  if (left_numeric != right_numeric)
    return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return left.compare(right) <=> 0;
}

}  // namespace

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (const auto order =
          std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
      order != 0) {
    return order;
  }
  // Equal numbers and just one pre-release: 1.0.0-rc.1 is below 1.0.0.
  if (prerelease.empty() != other.prerelease.empty()) {
    return prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t shared = std::min(prerelease.size(), other.prerelease.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (const auto order = compare_identifiers(prerelease[i], other.prerelease[i]); order != 0) {
      return order;
    }
  }
  // When the shared identifiers are all equal the longer list wins, so "alpha" is below "alpha.1".
  return prerelease.size() <=> other.prerelease.size();
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  // The build part goes first because it may hold a "-" itself: 1.0.0+a-b has no pre-release.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (const auto identifier : split_on(text.substr(plus + 1), '.')) {
      if (!is_identifier(identifier)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  // Only the first "-" separates; later ones belong to an identifier, as in 1.0.0-x-y. Without
  // one, npos makes the core the whole text.
  const std::size_t dash = text.find('-');
  const auto core = split_on(text.substr(0, dash), '.');
  if (core.size() != 3) return std::nullopt;
  SemanticVersion version;
  const auto major = parse_number(core[0]);
  const auto minor = parse_number(core[1]);
  const auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  if (dash == std::string_view::npos) return version;
  for (const auto identifier : split_on(text.substr(dash + 1), '.')) {
    if (!is_identifier(identifier)) return std::nullopt;
    // Refuses "rc.01" but lets "0" and "01a" pass, the latter because it is not all digits.
    if (is_digits(identifier) && !is_number_without_leading_zero(identifier)) return std::nullopt;
    version.prerelease.emplace_back(identifier);
  }
  return version;
}

}  // namespace tavrin
