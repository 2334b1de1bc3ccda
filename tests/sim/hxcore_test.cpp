// The stand-in HxCore framework is only worth testing against if it refuses what the real one
// must never get: sign-in, keychain, network or migration objects, arguments of the wrong kind, a
// second initialisation. It also hands a range query everything that touches the range, so the
// reader's own boundary rule is what decides.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "outlook_interface.h"
#include "platform/hx_framework.h"
#include "support/environment_variable.h"
#include "support/sim_home.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class StandInFramework : public ::testing::Test {
 protected:
  StandInFramework() {
    fs::create_directories(data_);
    // The extra braces matter: they make each value an array of objects, where one pair fewer
    // would turn a single entry into a plain object. Appointments name their calendar by its
    // object_id, and the calendar names its account by id.
    nlohmann::json store = {
        {"accounts", {{{"id", "acc"}, {"email_address", "a@example.com"}}}},
        {"calendars", {{{"object_id", "cal"}, {"account", "acc"}, {"server_id", "01"}}}},
        {"appointments",
         {{{"calendar", "cal"}, {"subject", "ends at 10"}, {"start", "2026-03-10T09:00:00Z"}, {"end", "2026-03-10T10:00:00Z"}},
          {{"calendar", "cal"}, {"subject", "starts at 11"}, {"start", "2026-03-10T11:00:00Z"}, {"end", "2026-03-10T12:00:00Z"}},
          {{"calendar", "cal"}, {"subject", "later"}, {"start", "2026-03-10T11:00:01Z"}, {"end", "2026-03-10T12:00:00Z"}},
          {{"calendar", "cal"}, {"subject", "all day"}, {"all_day", true}, {"start", "2026-03-11T00:00:00Z"},
           {"end", "2026-03-12T00:00:00Z"}}}}};
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any test initialises HxCore on the folder.
    std::ofstream(data_ / "HxStore.hxd") << store.dump();
    // Each method is paired with its Objective-C type encoding: return type, self, selector, then
    // the arguments. "v@:C@q" returns nothing and takes an unsigned char, an object and a 64-bit
    // integer, matching the three colons of its selector.
    framework_.define_inert_class("TestLogger", "NSObject",
                                  {{"logHxEvent:eventName:structuredData:privacy:eventDataTypes:", "v@:@@@CC"},
                                   {"hxCoreWillCrash:", "v@:@"},
                                   {"hxCoreCriticalError:hxtag:id:", "v@:C@q"}});
  }

  HxObject make(const char* class_name) const {
    return std::get<HxObject>(framework_.class_named(class_name).object("alloc").send("init"));
  }

  // The arguments a correct reader passes.
  std::vector<HxValue> arguments() const {
    // Slots not filled below stay monostate. They are the ones where the refusal test expects an
    // object to be answered with 86.
    std::vector<HxValue> values(outlook::kInitializerArgumentCount, std::monostate{});
    const HxObject preferences = make("HxGlobalDefaultPreferences");
    preferences.send("setSyncPreferences:", {make("HxSyncPreferences")});
    values[0] = make("TestLogger");
    values[6] = std::int64_t{0};
    values[7] = false;
    values[8] = HxText{"test"};
    values[9] = HxText{"test"};
    values[10] = HxText{"1.0"};
    values[11] = make("NSUUID");
    values[12] = std::int64_t{12};
    values[13] = framework_.class_named("NSURL").send("fileURLWithPath:", {HxText{data_.string()}});
    values[15] = preferences;
    values[24] = HxText{"1"};
    values[26] = make("HxStartBootPerformanceScenarioArgs");
    values[28] = std::int64_t{0};
    return values;
  }

  std::int64_t initialise(const std::vector<HxValue>& values) const {
    const HxObject core = framework_.class_named("HxCore");
    // The initializer is found by the prefix of its selector, so the test need not spell out the
    // whole name.
    for (const std::string& name : framework_.class_method_names(core)) {
      if (name.starts_with(outlook::kInitializerSelectorPrefix)) return std::get<std::int64_t>(core.send(name, values));
    }
    throw std::runtime_error("no initializer");
  }

  std::vector<std::string> subjects_in(double from, double to) const {
    const HxValue interval = framework_.class_named("NSDateInterval")
                                 .object("alloc")
                                 .send("initWithStartDate:endDate:", {HxDate{from}, HxDate{to}});
    const HxObject view = framework_.class_named("HxCore").object("root").object("calendar").object("appointmentsView");
    const HxValue found = view.send("loadItemsByRange:timeZoneIdForAllDayAppts:", {interval, HxText{"Asia/Tokyo"}});
    std::vector<std::string> subjects;
    for (const HxObject& item : std::get<HxObject>(found).elements()) subjects.push_back(item.text("subject"));
    return subjects;
  }

  test::SimHome home_;
  test::TempDir folder_;
  fs::path data_ = folder_ / "data";
  // Members are built in declaration order, so the variable is set before framework_ loads; keep
  // it above that line.
  test::ScopedEnvironmentVariable framework_path_{"DYLD_FRAMEWORK_PATH", home_.frameworks().string()};
  HxFramework framework_{home_.app() / outlook::kFrameworkPath};
};

TEST_F(StandInFramework, RefusesServiceObjectsAndArgumentsOfTheWrongKind) {
  const HxObject intruder = make("NSObject");
  // Positions count from 1 and the vector from 0, hence the - 1 below: position 15 is values[14].
  for (int position : {2, 3, 4, 5, 6, 15, 17, 18, 19, 20, 21, 22, 23, 24, 26, 28}) {
    std::vector<HxValue> values = arguments();
    values[position - 1] = intruder;
    EXPECT_EQ(initialise(values), 86) << "argument " << position;
  }
  for (int position : {1, 7, 8, 9, 12, 14, 16, 25, 27}) {
    std::vector<HxValue> values = arguments();
    // Text is the right kind at positions 9 and 25, so these get an integer instead.
    const bool takes_text = position == 9 || position == 25;
    values[position - 1] = takes_text ? HxValue{std::int64_t{1}} : HxValue{HxText{"wrong"}};
    EXPECT_EQ(initialise(values), 22) << "argument " << position;
  }
  // All the refusals above must leave HxCore untouched, or the correct call that follows could not
  // return 0.
  EXPECT_TRUE(framework_.class_named("HxCore").object("root").is_nil()) << "nothing initialised yet";
  EXPECT_EQ(initialise(arguments()), 0);
  EXPECT_EQ(initialise(arguments()), 17) << "once per process";
}

TEST_F(StandInFramework, RangeQueryReturnsEverythingTouchingTheRange) {
  ASSERT_EQ(initialise(arguments()), 0);
  const double ten = 1773136800;     // 2026-03-10T10:00:00Z
  const double eleven = 1773140400;  // 2026-03-10T11:00:00Z
  // Both ends count as touching: one appointment ends exactly at ten, another starts exactly at
  // eleven. "later" starts one second past the range and stays out.
  EXPECT_THAT(subjects_in(ten, eleven), ElementsAre("ends at 10", "starts at 11"));
  // The all-day appointment of 11 March is placed at midnight in Tokyo: 2026-03-10T15:00:00Z.
  EXPECT_THAT(subjects_in(1773154800, 1773154800), ElementsAre("all day"));
  // One second before midnight in Tokyo the all-day appointment has not begun, and the timed ones
  // were over by 12:00 UTC.
  EXPECT_THAT(subjects_in(1773154799, 1773154799), ElementsAre());
}

}  // namespace
}  // namespace tavrin
