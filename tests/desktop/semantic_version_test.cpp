/*
 * Checks how version texts are parsed and ordered by the rules of semantic versioning. Pairs are
 * parsed, compared in both directions and matched against a word from order_name(), so a failure
 * reads as "older" or "newer"; malformed texts have to give no version at all.
 */
#include "semantic_version.h"

#include <gtest/gtest.h>

#include <compare>
#include <string>
#include <vector>

namespace tavrin {
namespace {

const char* order_name(std::strong_ordering order) {
  return order < 0 ? "older" : order > 0 ? "newer" : "same";
}

TEST(SemanticVersionTest, OrdersByPrecedence) {
  struct Case {
    std::string left;
    std::string right;
    const char* left_is;
  };
  // Number parts compare as numbers, so 10 beats 9 and beta.11 beats beta.2. A pre-release comes
  // before its release, a numeric part before a word, and build data does not count. The long
  // pre-release number does not fit into 64 bits and still has to compare correctly.
  const std::vector<Case> cases = {
      {"2.10.0", "2.9.0", "newer"},
      {"2.2.1", "2.2.0", "newer"},
      {"3.0.0", "2.99.99", "newer"},
      {"2.2.0", "2.2.0", "same"},
      {"2.3.0-beta.1", "2.3.0", "older"},
      {"2.3.0-beta.1", "2.2.0", "newer"},
      {"1.0.0-alpha", "1.0.0-alpha.1", "older"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", "older"},
      {"1.0.0-beta.2", "1.0.0-beta.11", "older"},
      {"1.0.0-rc.1", "1.0.0-beta.11", "newer"},
      {"1.0.0-2", "1.0.0-10", "older"},
      {"1.0.0-99999999999999999999999", "1.0.0-9", "newer"},
      {"2.2.0+build.5", "2.2.0+build.7", "same"},
      {"18446744073709551615.0.0", "2.2.0", "newer"},
  };
  for (const auto& c : cases) {
    const auto left = parse_semantic_version(c.left);
    const auto right = parse_semantic_version(c.right);
    ASSERT_TRUE(left && right) << c.left << " " << c.right;
    EXPECT_STREQ(order_name(*left <=> *right), c.left_is) << c.left << " vs " << c.right;
    // Comparing 0 with an ordering reverses it, so "older" one way must be "newer" the other way,
    // and "same" stays "same".
    EXPECT_STREQ(order_name(*right <=> *left), order_name(0 <=> (*left <=> *right)))
        << c.right << " vs " << c.left;
  }
}

TEST(SemanticVersionTest, UnreadableVersionsAreRefused) {
  // The last text is 2 to the power of 64, one more than the largest major version accepted above.
  for (const std::string text : {"", "2.2", "2.2.0.1", "v2.2.0", "02.2.0", "2.02.0", "2.2.0-",
                                 "2.2.0-01", "2.2.0-a..b", "2.2.0+", "2.2.0-beta_1", " 2.2.0",
                                 "2.2.0 ", "2.-1.0", "2.2.x", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(text)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace tavrin
