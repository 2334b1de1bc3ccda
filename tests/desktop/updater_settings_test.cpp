/*
 * Checks how the updater's settings follow from the program's path, the build and the environment.
 * bundle_of_executable() finds the app bundle around the program, and updater_settings_for()
 * combines that bundle with the built-in values, of which two variables may replace the feed and
 * the certificate file.
 */
#include "updater_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/environment_variable.h"
#include "update_build_settings.h"

namespace tavrin {
namespace {

TEST(UpdaterSettingsTest, BundleIsFoundOnlyAroundAProgramInContentsMacOS) {
  // An empty result means that there is no bundle: the folder lacks the .app ending, the program
  // is not in Contents/MacOS, or the path has no folders.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Applications/Mirolet.app/Contents/MacOS/tavrin", "/Applications/Mirolet.app"},
      {"/Users/me/Apps/Mirolet 2.app/Contents/MacOS/tavrin", "/Users/me/Apps/Mirolet 2.app"},
      {"/work/build/tests/tavrin_tests", ""},
      {"/work/build/Mirolet/Contents/MacOS/tavrin", ""},
      {"/work/Mirolet.app/Contents/Resources/tavrin", ""},
      {"tavrin", ""},
  };
  for (const auto& [executable, bundle] : cases) {
    EXPECT_EQ(bundle_of_executable(executable), bundle) << executable;
  }
}

TEST(UpdaterSettingsTest, OnlyFeedAndCertificateAuthoritiesComeFromTheEnvironment) {
  const std::string executable = "/Applications/Mirolet.app/Contents/MacOS/tavrin";
  {
    test::ScopedEnvironmentVariable feed("TAVRIN_UPDATE_FEED", "");
    test::ScopedEnvironmentVariable ca("TAVRIN_UPDATE_CA_FILE", "");
    const UpdaterSettings settings = updater_settings_for(executable);
    EXPECT_EQ(settings.feed_url, update_build::feed_url);
    EXPECT_TRUE(settings.ca_file.empty());
    // The key's length and the version are written out here, so a new release or a key of another
    // length needs a change in this test.
    EXPECT_EQ(settings.public_key.size(), 152u);
    EXPECT_EQ(settings.current_version, "2.2.0");
    EXPECT_EQ(settings.bundle_path, "/Applications/Mirolet.app");
  }
  test::ScopedEnvironmentVariable feed("TAVRIN_UPDATE_FEED",
                                       "https://127.0.0.1:4443/releases/latest.json");
  test::ScopedEnvironmentVariable ca("TAVRIN_UPDATE_CA_FILE", "/tmp/test-ca.pem");
  // Setting this must have no effect. The feed can be redirected, so the built-in key is what
  // still decides whose archives are accepted.
  test::ScopedEnvironmentVariable key("TAVRIN_UPDATE_PUBLIC_KEY", "attacker's key");
  const UpdaterSettings settings = updater_settings_for(executable);
  EXPECT_EQ(settings.feed_url, "https://127.0.0.1:4443/releases/latest.json");
  EXPECT_EQ(settings.ca_file, "/tmp/test-ca.pem");
  EXPECT_EQ(settings.public_key, update_build::public_key);
}

}  // namespace
}  // namespace tavrin
