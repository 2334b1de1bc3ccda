// The service role's command line and environment, and the reader switch.
#include "command_line.h"

#include <map>

#include <gtest/gtest.h>

#include "util/app_error.h"

namespace tavrin {
namespace {

using Arguments = std::vector<std::string>;
using Environment = std::map<std::string, std::string>;

// Wraps the map as the lookup function the parser takes. A name that is not in the map yields a
// null pointer, so an unset variable stays distinct from one set to empty text. The returned
// pointers lead into the map, which outlives the parser's call.
BackendOptions parse(const Arguments& arguments, const Environment& environment = {}) {
  return parse_command_line(arguments, [&environment](const char* name) -> const char* {
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
}

TEST(CommandLine, ReadsOptionsInBothFormsWithEnvironmentDefaults) {
  struct Case {
    Arguments arguments;
    Environment environment;
    int port;
    std::optional<std::string> token;
    std::optional<std::int64_t> parent_pid;
  };
  // The value starts after the first equals sign, so "--token=a=b" gives "a=b". An option beats
  // its variable, and an empty "--token=" still does: it hides "env" and leaves no token.
  const Case cases[] = {
      {{}, {}, 8765, std::nullopt, std::nullopt},
      {{}, {{"TAVRIN_PORT", "9000"}, {"TAVRIN_API_TOKEN", "env"}}, 9000, "env", std::nullopt},
      {{"--port", "9100", "--token", "abc", "--parent-pid", "42"}, {}, 9100, "abc", 42},
      {{"--port=9200", "--token=a=b", "--parent-pid=-1"}, {}, 9200, "a=b", -1},
      {{"--port", "9300"}, {{"TAVRIN_PORT", "9000"}, {"TAVRIN_API_TOKEN", "env"}}, 9300, "env", std::nullopt},
      {{"--token", "cli"}, {{"TAVRIN_API_TOKEN", "env"}}, 8765, "cli", std::nullopt},
      {{"--token="}, {{"TAVRIN_API_TOKEN", "env"}}, 8765, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const BackendOptions options = parse(c.arguments, c.environment);
    EXPECT_EQ(options.port, c.port);
    EXPECT_EQ(options.token, c.token);
    EXPECT_EQ(options.parent_pid, c.parent_pid);
  }
}

TEST(CommandLine, RefusesWhatItCannotUse) {
  // 70000 is above the largest TCP port, 65535. In the last case "--port 1" is usable by itself,
  // yet the empty TAVRIN_PORT is still refused: an option does not excuse a bad variable.
  const std::pair<Arguments, Environment> cases[] = {
      {{"--port", "http"}, {}},       {{"--port=8.5"}, {}},          {{"--port", "70000"}, {}},
      {{"--parent-pid", "x"}, {}},    {{"--parent-pid"}, {}},        {{"--verbose"}, {}},
      {{"-p", "1"}, {}},              {{"extra"}, {}},               {{}, {{"TAVRIN_PORT", "8765a"}}},
      {{"--port", "1"}, {{"TAVRIN_PORT", ""}}},
  };
  for (const auto& [arguments, environment] : cases) {
    EXPECT_THROW(parse(arguments, environment), AppError) << ::testing::PrintToString(arguments);
  }
}

TEST(CommandLine, ReaderSwitchCountsAnywhereButOnlyWhole) {
  EXPECT_TRUE(wants_native_reader({"--native-reader"}));
  EXPECT_TRUE(wants_native_reader({"--port", "1", "--native-reader", "--snapshot", "/x"}));
  // The switch must equal a whole argument; a prefix match would accept this one.
  EXPECT_FALSE(wants_native_reader({"--native-reader=1"}));
  EXPECT_FALSE(wants_native_reader({"--port", "1"}));
}

}  // namespace
}  // namespace tavrin
