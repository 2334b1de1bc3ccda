// The log file's rotation and record format, and the activity log's bounded, thread-safe list.
#include "log_utils.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "paths.h"
#include "support/temp_dir.h"

namespace tavrin {

// Outside the anonymous namespace: only exported names appear in a stack trace.
void fail_deep_inside_a_named_function() { throw std::runtime_error("disk on fire"); }

namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(RotatingLogFile, RotatesBeforeARecordWouldReachTheLimitAndKeepsFiveOldFiles) {
  test::TempDir folder;
  const auto path = folder / "tavrin.log";
  const auto rotated = [&](int number) { return folder / ("tavrin.log." + std::to_string(number)); };
  RotatingLogFile file(path, 100, 5);

  file.write(std::string(60, 'a'));
  file.write(std::string(39, 'b'));  // 99 bytes: still below the limit
  EXPECT_FALSE(std::filesystem::exists(rotated(1)));
  file.write("c");  // would make 100: rotate first
  EXPECT_EQ(std::filesystem::file_size(rotated(1)), 99u);
  EXPECT_EQ(file_text(path), "c");

  for (char record = 'd'; record <= 'k'; ++record) file.write(std::string(99, record));
  for (int number = 1; number <= 5; ++number) EXPECT_TRUE(std::filesystem::exists(rotated(number)));
  EXPECT_FALSE(std::filesystem::exists(rotated(6)));
  EXPECT_EQ(file_text(path), std::string(99, 'k'));
  EXPECT_EQ(file_text(rotated(1)), std::string(99, 'j')) << ".1 is the newest";
  EXPECT_EQ(file_text(rotated(5)), std::string(99, 'f'));
}

TEST(RotatingLogFile, ContinuesAnExistingFileAndCountsItsSize) {
  test::TempDir folder;
  std::ofstream(folder / "tavrin.log") << std::string(90, 'x');
  RotatingLogFile file(folder / "tavrin.log", 100, 5);
  file.write(std::string(10, 'y'));
  EXPECT_EQ(std::filesystem::file_size(folder / "tavrin.log.1"), 90u);
}

TEST(ActivityLog, WritesBothLineFormsAndMatchingRecordsWithTheThrowersStack) {
  ActivityLog activity_log(get_logger("tavrin.backend"));
  activity_log.log("Starting sync for pair pair_0a1b2c3d4e");
  try {
    fail_deep_inside_a_named_function();
  } catch (const std::exception& error) {
    activity_log.log_error("Sync failed", &error);
  }
  activity_log.log_error("Nothing to add");

  const auto lines = activity_log.newest(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ContainsRegex(R"(^\[[0-9]{2}:[0-9]{2}:[0-9]{2}\] Starting sync for pair pair_0a1b2c3d4e$)"));
  EXPECT_THAT(lines[1], ContainsRegex(R"(^\[[0-9:]{8}\] ERROR: Sync failed: disk on fire$)"));
  EXPECT_THAT(lines[2], ContainsRegex(R"(^\[[0-9:]{8}\] ERROR: Nothing to add$)"));

  const std::string log = file_text(get_log_path());
  EXPECT_THAT(log, ContainsRegex(
      "(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[INFO\\] tavrin.backend: "
      "Starting sync for pair pair_0a1b2c3d4e\n"));
  const auto error_record = log.find("[ERROR] tavrin.backend: Sync failed: disk on fire\nStack trace");
  ASSERT_NE(error_record, std::string::npos) << log;
  const std::string trace = log.substr(error_record, log.find("[ERROR]", error_record + 1) - error_record);
  EXPECT_THAT(trace, HasSubstr("fail_deep_inside_a_named_function"));
}

TEST(ActivityLog, ControlCharactersAreEscapedSoNoTextForgesALine) {
  ActivityLog activity_log(get_logger("tavrin.backend"));
  struct Case {
    std::string message;
    std::string written;
  };
  for (const Case& c : {Case{"Saved sync pair a\n[12:00:00] ERROR: forged", R"(Saved sync pair a\n[12:00:00] ERROR: forged)"},
                        Case{"cr\rtab\tesc\x1b[31mnul" + std::string(1, '\0') + "del\x7f", R"(cr\rtab\tesc\x1b[31mnul\x00del\x7f)"},
                        Case{"next line\xc2\x85, kept: \xc2\xa0\xc3\xa9 \xe2\x9c\x93", "next line\\u0085, kept: \xc2\xa0\xc3\xa9 \xe2\x9c\x93"}}) {
    activity_log.log(c.message);
    EXPECT_THAT(activity_log.newest(1).at(0), EndsWith("] " + c.written));
    EXPECT_THAT(file_text(get_log_path()), HasSubstr("[INFO] tavrin.backend: " + c.written + "\n"));
  }
  const std::runtime_error error("bad\r\nthing");
  activity_log.log_error("Sync failed for a\nb", &error);
  EXPECT_THAT(activity_log.newest(1).at(0), EndsWith(R"(] ERROR: Sync failed for a\nb: bad\r\nthing)"));
  EXPECT_THAT(file_text(get_log_path()),
              HasSubstr("[ERROR] tavrin.backend: Sync failed for a\\nb: bad\\r\\nthing\nStack trace"));
}

TEST(ActivityLog, KeepsTheNewest500LinesOldestFirst) {
  ActivityLog activity_log(get_logger("tavrin.backend"));
  for (int i = 1; i <= 600; ++i) activity_log.log("line " + std::to_string(i));
  const auto all = activity_log.newest(1000);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_THAT(all.front(), HasSubstr("] line 101"));
  EXPECT_THAT(all.back(), HasSubstr("] line 600"));
  EXPECT_EQ(activity_log.newest(500), all);
  const auto five = activity_log.newest(5);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_THAT(five.front(), HasSubstr("] line 596"));
  EXPECT_THAT(activity_log.newest(0), IsEmpty());
  EXPECT_THAT(activity_log.newest(-3), IsEmpty());
}

// The text is shared between asks, so each ask must show the lines as they are by then: also once
// the list is full and a new line leaves its length as it was.
TEST(ActivityLog, NewestAsJsonFollowsEveryNewLineAndLimit) {
  ActivityLog activity_log(get_logger("tavrin.backend"));
  const auto as_json = [&](std::int64_t limit) {
    return nlohmann::json(activity_log.newest(limit)).dump();
  };
  EXPECT_EQ(*activity_log.newest_json(3), "[]");
  for (int i = 1; i <= 501; ++i) activity_log.log("line \"" + std::to_string(i) + "\"");
  for (const std::int64_t limit : {3, 3, 500, 0}) {
    const auto before = activity_log.newest_json(limit);
    EXPECT_EQ(*before, as_json(limit)) << limit;
    activity_log.log("next");
    EXPECT_EQ(*activity_log.newest_json(limit), as_json(limit)) << limit;
  }
  EXPECT_EQ(activity_log.newest_json(2), activity_log.newest_json(2)) << "one text for all asks";
}

TEST(ActivityLog, ConcurrentWritersNeitherLoseNorInterleaveLines) {
  ActivityLog activity_log(get_logger("tavrin.backend"));
  constexpr int kThreads = 6;
  constexpr int kLinesEach = 150;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&activity_log, t] {
      for (int i = 0; i < kLinesEach; ++i) {
        activity_log.log("writer " + std::to_string(t) + " line " + std::to_string(i));
      }
    });
  }
  for (auto& writer : writers) writer.join();

  const auto lines = activity_log.newest(10000);
  ASSERT_EQ(lines.size(), 500u);
  // Each writer's lines are whole and in its own order.
  const std::regex form(R"(^\[[0-9:]{8}\] writer ([0-9]) line ([0-9]+)$)");
  std::vector<int> last_seen(kThreads, -1);
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, form)) << line;
    const int writer = std::stoi(match[1]);
    const int number = std::stoi(match[2]);
    EXPECT_GT(number, last_seen[writer]);
    last_seen[writer] = number;
  }
  EXPECT_THAT(lines.back(), HasSubstr(" line " + std::to_string(kLinesEach - 1)));
}

}  // namespace
}  // namespace tavrin
