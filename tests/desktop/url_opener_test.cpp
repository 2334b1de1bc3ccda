#include "url_opener.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/environment_variable.h"
#include "support/recording_browser.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

TEST(UrlOpenerTest, OnlyWebMailAndTelephoneAddressesAreOpenable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://calendar.google.com/calendar/r/eventedit/abc", true},
      {"http://127.0.0.1:8765/health", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"mailto:someone@example.com", true},
      {"tel:+41441234567", true},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"tavrin://localhost/index.html", false},
      {"ftp://example.com/", false},
      {"httpx://example.com/", false},
      {" https://example.com/", false},
      {"/relative/path", false},
      {"", false},
  };
  for (const auto& [url, openable] : cases) {
    EXPECT_EQ(is_openable_url(url), openable) << url;
  }
}

TEST(UrlOpenerTest, RefusedAddressesNeverReachTheBrowser) {
  test::RecordingBrowser browser;
  test::ScopedEnvironmentVariable variable("BROWSER", browser.program().string());
  try {
    open_external_url("javascript:alert(1)");
    ADD_FAILURE() << "opened";
  } catch (const AppError& error) {
    EXPECT_STREQ(error.what(), "Only web, e-mail and telephone addresses can be opened.");
  }
  open_external_url("mailto:someone@example.com");
  EXPECT_EQ(browser.wait_for_opened(1), "mailto:someone@example.com");
  EXPECT_EQ(browser.opened().size(), 1U);
}

}  // namespace
}  // namespace tavrin
