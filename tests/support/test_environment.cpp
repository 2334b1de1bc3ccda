// Every in-process test runs with its own home and data directory, so nothing a component writes
// (the log file, jobs, tokens) lands outside a temporary folder. The log file's place is fixed on
// first use, so this is set once for the whole test program, before any test runs.
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavrin::test {
namespace {

class IsolatedFolders final : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<TempDir>();
    std::filesystem::create_directories(*folder_ / "home");
    ::setenv("HOME", (*folder_ / "home").c_str(), 1);
    ::setenv("TAVRIN_DATA_DIR", (*folder_ / "data").c_str(), 1);
  }
  void TearDown() override { folder_.reset(); }

 private:
  std::unique_ptr<TempDir> folder_;
};

[[maybe_unused]] const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new IsolatedFolders);

}  // namespace
}  // namespace tavrin::test
