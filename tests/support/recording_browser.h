// A browser for sign-in tests that only remembers the addresses it is asked to open, so that a
// test decides when and how each sign-in ends: approved through fake-browser, or refused.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tavrin::test {

class RecordingBrowser {
 public:
  RecordingBrowser();

  // The program to give as BROWSER.
  std::filesystem::path program() const { return folder_ / "browser"; }

  // Every address opened so far, oldest first.
  std::vector<std::string> opened() const;
  // The `count`-th address (1 for the first), once it has been opened; throws after `timeout`.
  std::string wait_for_opened(std::size_t count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Ends the sign-in of `url` as a user who denies access would.
  static void refuse(const std::string& url);
  // Ends it as a user who approves would, through fake-browser and the fake Google service.
  static void approve(const std::string& url);

 private:
  TempDir folder_;
};

}  // namespace tavrin::test
