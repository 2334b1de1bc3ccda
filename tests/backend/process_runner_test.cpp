// The real process runner against real programs: capture, arguments without a shell, environment,
// time limits that kill the whole process group, and a clean child (descriptors, signals).
#include "platform/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Alive and not a zombie.
bool is_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto state = text.rfind(") ");
  return state != std::string::npos && text[state + 2] != 'Z' && text[state + 2] != 'X';
}

ProcessResult run_shell(const std::string& script, std::vector<std::string> extra = {},
                        std::chrono::milliseconds limit = 10s) {
  std::vector<std::string> arguments{"-c", script, "sh"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return PosixProcessRunner().run({"/bin/sh", arguments, {{"TAVRIN_TEST_VALUE", "added"}}, limit});
}

TEST(ProcessRunner, CapturesOutputErrorAndExitStatus) {
  const ProcessResult result =
      run_shell(R"(printf 'out'; printf 'err' >&2; printf '%s|' "$1" "$TAVRIN_TEST_VALUE"; exit 7)",
                {"$(touch never); 'quoted' \"x\""});
  EXPECT_EQ(result.exit_status, 7);
  EXPECT_EQ(result.standard_output, "out$(touch never); 'quoted' \"x\"|added|");
  EXPECT_EQ(result.standard_error, "err");
}

TEST(ProcessRunner, LargeOutputOnBothStreamsDoesNotDeadlock) {
  const ProcessResult result = run_shell("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.standard_output.size(), 300000u);
  EXPECT_EQ(result.standard_error.size(), 300000u);
}

TEST(ProcessRunner, TimeLimitKillsTheWholeProcessGroupAndFails) {
  test::TempDir folder;
  const auto pid_file = folder / "grandchild.pid";
  const auto started = std::chrono::steady_clock::now();
  try {
    run_shell("sleep 30 & echo $! > \"$1\"; sleep 30", {pid_file.string()}, 300ms);
    FAIL() << "the time limit did not fail the run";
  } catch (const AppError& error) {
    EXPECT_THAT(error.what(), HasSubstr("did not finish within 0.3 seconds"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Killed with its group; it may linger as a zombie until init reaps it. SIGKILL takes effect
  // when the kernel next schedules the grandchild, so give a loaded machine a moment.
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (is_running(grandchild) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(is_running(grandchild));
}

TEST(ProcessRunner, ChildGetsNoStrayDescriptorsAndDefaultSignals) {
  const int stray = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(::dup2(stray, 57), 0);
  ::signal(SIGPIPE, SIG_IGN);  // as the service does
  const ProcessResult result = run_shell("ls /proc/self/fd; sed -n 's/^SigIgn:\t//p' /proc/self/status");
  ::close(57);
  ::close(stray);
  EXPECT_THAT(result.standard_output, Not(HasSubstr("57")));
  const std::string ignored = result.standard_output.substr(result.standard_output.rfind('\n', result.standard_output.size() - 2) + 1);
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE ignored";
}

TEST(ProcessRunner, ProgramThatCannotStartFails) {
  EXPECT_THROW(PosixProcessRunner().run({"/nonexistent/tool", {}, {}, 1s}), AppError);
  EXPECT_THROW(PosixProcessRunner().run({"no-such-tool-anywhere", {}, {}, 1s}), AppError);
}

}  // namespace
}  // namespace tavrin
