// Release versions as Semantic Versioning 2.0.0 orders them: the updater installs only a release
// whose version is strictly newer than the running one.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // The dot-separated identifiers after "-"; empty for a release.
  std::vector<std::string> prerelease;

  // Precedence: numbers compared as numbers, a pre-release below its release, pre-release
  // identifiers one by one (numeric below alphanumeric). Build metadata ("+…") plays no part.
  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const {
    return (*this <=> other) == std::strong_ordering::equal;
  }
};

// Nothing for a text that is not MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD] (no leading zeros, no
// empty identifiers, no "v" before it).
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace tavrin
