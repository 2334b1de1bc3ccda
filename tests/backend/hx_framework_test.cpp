// The C++ side of the HxCore bridge, with the stand-in framework of a simulated home loaded into
// the test process: why a framework does not load, and typed messages in both directions.
#include "platform/hx_framework.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "outlook_interface.h"
#include "support/environment_variable.h"
#include "support/sim_home.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Turns the outcome into text that can be matched. "loaded" contains neither of the expected
// phrases, so a framework that loads against expectation fails the test.
std::string load_failure(const std::filesystem::path& bundle) {
  try {
    HxFramework framework(bundle);
  } catch (const AppError& error) {
    return error.what();
  }
  return "loaded";
}

TEST(HxFramework, SaysWhyAFrameworkDoesNotLoad) {
  test::SimHome home;
  const auto bundle = home.app() / outlook::kFrameworkPath;
  {
    test::ScopedEnvironmentVariable framework_path("DYLD_FRAMEWORK_PATH", home.frameworks().string());
    EXPECT_THAT(load_failure(home.path() / "nowhere"), HasSubstr("does not load"));
  }
  test::ScopedEnvironmentVariable unset("DYLD_FRAMEWORK_PATH", "");
  EXPECT_THAT(load_failure(bundle), HasSubstr("DYLD_FRAMEWORK_PATH"));
}

TEST(HxFramework, SendsTypedValuesAndReadsTypedResults) {
  test::SimHome home;
  // Must be set before the framework is loaded, as the test above shows.
  test::ScopedEnvironmentVariable framework_path("DYLD_FRAMEWORK_PATH", home.frameworks().string());
  const HxFramework framework(home.app() / outlook::kFrameworkPath);

  // An unknown class comes back as a nil object, not as an error, so callers have to ask is_nil().
  EXPECT_TRUE(framework.class_named("NoSuchClass").is_nil());
  const HxObject url_class = framework.class_named("NSURL");
  // The two escaped bytes are one UTF-8 letter. With the space after it they show that text
  // crosses the bridge both ways unchanged.
  const HxValue url = url_class.send("fileURLWithPath:", {HxText{"/tmp/Zo\xC3\xAB folder"}});
  ASSERT_TRUE(std::holds_alternative<HxObject>(url));
  EXPECT_EQ(std::get<HxObject>(url).text("path"), "/tmp/Zo\xC3\xAB folder");
  EXPECT_TRUE(std::get<HxObject>(url).boolean("isFileURL"));
  EXPECT_EQ(std::get<HxObject>(url).text("description"), "file:///tmp/Zo\xC3\xAB folder");

  // One instant lies before 1970 and both have fractions of a second. Halves and quarters are
  // exact in binary, so the checks below can compare without a tolerance.
  const HxValue interval = framework.class_named("NSDateInterval")
                               .object("alloc")
                               .send("initWithStartDate:endDate:", {HxDate{-0.5}, HxDate{1773100800.25}});
  const HxObject made = std::get<HxObject>(interval);
  EXPECT_EQ(made.date("startDate")->seconds_since_1970, -0.5);
  EXPECT_EQ(made.date("endDate")->seconds_since_1970, 1773100800.25);

  // Refusals come back as errors that name the selector.
  EXPECT_THAT([&] { made.send("startDate:", {std::int64_t{1}}); },
              ::testing::ThrowsMessage<AppError>(HasSubstr("unrecognized selector")));
  EXPECT_THAT([&] { made.text("startDate"); }, ::testing::ThrowsMessage<AppError>(HasSubstr("startDate")));
  EXPECT_THAT([&] { url_class.send("fileURLWithPath:", {true}); },
              ::testing::ThrowsMessage<AppError>(HasSubstr("fileURLWithPath:")));
  // Objective-C quietly ignores a message to nil; the bridge throws instead.
  EXPECT_THROW(HxObject().send("init"), AppError);

  // "v@:@" means no result, then the receiver, the selector and one object argument, which fits
  // the single colon in the name. Below, a class name already in use is refused, and so is a
  // selector with two colons but only one encoded argument.
  framework.define_inert_class("TestDelegate", "NSObject", {{"didSomething:", "v@:@"}});
  EXPECT_THROW(framework.define_inert_class("TestDelegate", "NSObject", {}), AppError);
  EXPECT_THROW(framework.define_inert_class("BadDelegate", "NSObject", {{"two:args:", "v@:@"}}), AppError);
  const HxObject delegate = std::get<HxObject>(framework.class_named("TestDelegate").object("alloc").send("init"));
  // The length is given because the bytes start with a zero, at which a plain C string would end.
  // An inert method returns nothing, hence the empty alternative.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(delegate.send("didSomething:", {HxBytes{std::string("\0\1", 2)}})));

  std::vector<std::string> initializers;
  for (const std::string& name : framework.class_method_names(framework.class_named("HxCore"))) {
    // The initializer is found by its prefix, so exactly one class method may match. Each colon in
    // a selector stands for one argument, which makes the colon count the argument count.
    if (name.starts_with(outlook::kInitializerSelectorPrefix)) initializers.push_back(name);
  }
  ASSERT_EQ(initializers.size(), 1u);
  EXPECT_EQ(std::count(initializers[0].begin(), initializers[0].end(), ':'), outlook::kInitializerArgumentCount);
}

}  // namespace
}  // namespace tavrin
