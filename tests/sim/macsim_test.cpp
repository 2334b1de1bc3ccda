// The simulated Mac's pgrep answers from the simulated home's state, and make-sim-home lays out
// what its options say.
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/process_runner.h"
#include "support/sim_home.h"

namespace tavrin {
namespace {

ProcessResult pgrep(const test::SimHome& home, std::vector<std::string> arguments) {
  std::vector<std::pair<std::string, std::string>> environment = home.environment();
  return PosixProcessRunner().run({std::string(TAVRIN_SIM_BIN_DIR) + "/pgrep", std::move(arguments), environment});
}

TEST(MacSim, PgrepFindsOutlookOnlyWhenTheSimulatedMacRunsIt) {
  struct Case {
    std::vector<std::string> home_options;
    std::vector<std::string> arguments;
    int exit_status;
    const char* output;
  };
  const Case cases[] = {
      {{}, {"-x", "Microsoft Outlook"}, 0, "4711\n"},
      {{}, {"Outlook"}, 0, "4711\n"},
      {{}, {"-x", "Outlook"}, 1, ""},
      {{"--not-running"}, {"-x", "Microsoft Outlook"}, 1, ""},
      {{"--not-installed"}, {"-x", "Microsoft Outlook"}, 1, ""},
      {{}, {"-x"}, 2, ""},
      {{}, {"-f", "Outlook"}, 2, ""},
  };
  for (const Case& c : cases) {
    const test::SimHome home(c.home_options);
    const ProcessResult result = pgrep(home, c.arguments);
    EXPECT_EQ(result.exit_status, c.exit_status) << c.arguments.back();
    EXPECT_EQ(result.standard_output, c.output) << c.arguments.back();
  }
}

TEST(MacSim, MakeSimHomeLaysOutWhatItsOptionsSay) {
  const test::SimHome installed({"--client", "legacy"});
  EXPECT_TRUE(std::filesystem::is_regular_file(installed.app() / "Contents/Frameworks/HxCore.framework/HxCore"));
  EXPECT_TRUE(std::filesystem::is_regular_file(installed.store()));
  EXPECT_NE(test::file_text(installed.path() / ".macsim/state.json").find("\"RunningNewOutlook\": false"),
            std::string::npos);
  EXPECT_NE(test::file_text(test::SimHome({"--client", "new"}).path() / ".macsim/state.json")
                .find("\"RunningNewOutlook\": true"),
            std::string::npos);

  const test::SimHome missing({"--not-installed"});
  EXPECT_FALSE(std::filesystem::exists(missing.app()));
  EXPECT_FALSE(std::filesystem::exists(missing.store()));

  const ProcessResult misused = PosixProcessRunner().run(
      {std::string(TAVRIN_SIM_BIN_DIR) + "/make-sim-home", {"--client", "classic"}, {}});
  EXPECT_EQ(misused.exit_status, 2);
}

}  // namespace
}  // namespace tavrin
