/*
 * Checks how the data directory is made ready at start: created empty, taken over from a legacy
 * folder beside it, or filled with the files it lacks from that folder. An empty marker file in
 * the data directory records that this is done, and later starts then leave the legacy folder
 * alone. The fixture places both folders under a temporary home; the tests lay out files, run the
 * preparation and look at both sides. Only the data directory is passed in, so the legacy folder
 * has to be found as its neighbour.
 */
#include "data_storage.h"

#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/environment_variable.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Looks at the entry itself without following links, so a copied link would count as present even
// if its target were missing.
bool present(const fs::path& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

// A user's Application Support folder with the data directory and the legacy folder beside it.
class DataStorageTest : public ::testing::Test {
 protected:
  fs::path support() const { return home_ / "Library" / "Application Support"; }
  fs::path data() const { return support() / "io.zembra.vandrel"; }
  fs::path legacy() const { return support() / "Tavrin"; }
  fs::path marker() const { return data() / ".tavrin-v2-data-migrated"; }

  test::TempDir home_;
};

TEST_F(DataStorageTest, FirstStartCreatesTheFolderAndNeverReadsALegacyFolderMadeLater) {
  prepare_data_storage(data());

  EXPECT_TRUE(fs::is_directory(data()));
  EXPECT_TRUE(fs::is_regular_file(marker()));
  EXPECT_EQ(fs::file_size(marker()), 0u);

  // The first run has already set the marker, so this file must be neither copied nor moved.
  write_file(legacy() / "sync_config.json", "late");
  prepare_data_storage(data());
  EXPECT_FALSE(present(data() / "sync_config.json"));
  EXPECT_EQ(read_file(legacy() / "sync_config.json"), "late");
}

TEST_F(DataStorageTest, LegacyFolderBecomesTheMissingDataDirectory) {
  write_file(legacy() / "sync_config.json", "jobs");
  write_file(legacy() / "logs" / "tavrin.log", "log");

  prepare_data_storage(data() / "");  // a trailing separator names the same folder

  // With no data directory the legacy folder itself goes away, unlike in a merge, where it stays.
  EXPECT_FALSE(present(legacy()));
  EXPECT_EQ(read_file(data() / "sync_config.json"), "jobs");
  EXPECT_EQ(read_file(data() / "logs" / "tavrin.log"), "log");
  EXPECT_TRUE(fs::is_regular_file(marker()));
}

TEST_F(DataStorageTest, MergeCopiesMissingFilesAtEveryDepthAndKeepsTheDestinationsOwn) {
  const std::vector<std::pair<fs::path, std::string>> legacy_files = {
      {"sync_config.json", "legacy jobs"},
      {"sync_state.db", "database"},
      {"google_accounts/index.json", "legacy index"},
      {"google_accounts/tokens/ann.json", "token"},
      {"logs/old/tavrin.log.1", "rotated"}};
  for (const auto& [name, content] : legacy_files) write_file(legacy() / name, content);
  // The modes 0600 here and 0740 below differ from the 0644 that a new file gets under the common
  // umask 022, so equal permissions at the end show that they were carried over.
  fs::permissions(legacy() / "google_accounts/tokens/ann.json", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  fs::permissions(legacy() / "sync_state.db", fs::perms::owner_all | fs::perms::group_read,
                  fs::perm_options::replace);
  write_file(data() / "sync_config.json", "current jobs");
  // This also creates google_accounts in the destination, so the merge must go into an existing
  // folder to add tokens/ann.json while leaving index.json as it is.
  write_file(data() / "google_accounts/index.json", "current index");

  prepare_data_storage(data());

  EXPECT_EQ(read_file(data() / "sync_config.json"), "current jobs");
  EXPECT_EQ(read_file(data() / "google_accounts/index.json"), "current index");
  EXPECT_EQ(read_file(data() / "sync_state.db"), "database");
  EXPECT_EQ(read_file(data() / "google_accounts/tokens/ann.json"), "token");
  EXPECT_EQ(read_file(data() / "logs/old/tavrin.log.1"), "rotated");
  for (const char* name : {"sync_state.db", "google_accounts/tokens/ann.json"}) {
    EXPECT_EQ(fs::status(data() / name).permissions(), fs::status(legacy() / name).permissions())
        << name;
  }
  // A merge only copies: the legacy files keep their content, those that were passed over
  // included.
  for (const auto& [name, content] : legacy_files) EXPECT_EQ(read_file(legacy() / name), content);
  EXPECT_TRUE(fs::is_regular_file(marker()));
}

TEST_F(DataStorageTest, SymbolicLinksInTheLegacyFolderAreNotCopied) {
  write_file(legacy() / "sync_state.db", "database");
  write_file(home_ / "elsewhere" / "secret", "outside");
  // One link points to a file inside the legacy folder and the other to a folder outside it;
  // neither may be followed or recreated.
  fs::create_symlink(legacy() / "sync_state.db", legacy() / "file-link");
  fs::create_directory_symlink(home_ / "elsewhere", legacy() / "folder-link");
  // The data directory must exist for this test, or the legacy folder would be taken over whole
  // instead of being copied file by file.
  fs::create_directories(data());

  prepare_data_storage(data());

  EXPECT_EQ(read_file(data() / "sync_state.db"), "database");
  EXPECT_FALSE(present(data() / "file-link"));
  EXPECT_FALSE(present(data() / "folder-link"));
}

TEST_F(DataStorageTest, AFileNamedLikeTheLegacyFolderIsIgnored) {
  write_file(legacy(), "not a folder");

  prepare_data_storage(data());

  EXPECT_TRUE(fs::is_directory(data()));
  EXPECT_TRUE(fs::is_regular_file(marker()));
  EXPECT_EQ(read_file(legacy()), "not a folder");
}

// Root reads every folder, so the preparation runs on a thread whose file-system identity is an
// ordinary user's (which also drops the file-system privileges of that thread alone).
std::optional<std::system_error> prepare_as_ordinary_user(const fs::path& data_directory) {
  // An exception that left the thread's function would end the program, so it is stored here and
  // handed back. It is read only after join().
  std::optional<std::system_error> failure;
  std::thread([&] {
    // setfsuid changes the calling thread alone, so the test's own thread can still restore
    // permissions and clean up. Without root the call is not needed, since the mode bits apply
    // anyway.
    if (::geteuid() == 0) ::setfsuid(65534);
    try {
      prepare_data_storage(data_directory);
    } catch (const std::system_error& error) {
      failure = error;
    }
  }).join();
  return failure;
}

TEST_F(DataStorageTest, AnUnreadableLegacyFolderFailsThePreparation) {
  fs::create_directories(legacy());
  // Opens the path down to Application Support for passing through, so that access is refused at
  // that folder and not at one above it.
  fs::permissions(home_.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec,
                  fs::perm_options::replace);
  for (const fs::path& folder : {home_ / "Library", support()}) {
    fs::permissions(folder, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  }
  fs::permissions(support(), fs::perms::none, fs::perm_options::replace);

  const std::optional<std::system_error> failure = prepare_as_ordinary_user(data());
  // Restored before the first assertion, which could return early, so that the checks below and
  // the removal of the temporary folder can get in.
  fs::permissions(support(), fs::perms::owner_all, fs::perm_options::replace);

  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code(), std::errc::permission_denied);
  EXPECT_NE(std::string(failure->what()).find(legacy().string()), std::string::npos)
      << failure->what();
  EXPECT_FALSE(present(data()));
}

TEST_F(DataStorageTest, ACopyCutShortLeavesNoMarkerAndTheNextStartFinishesIt) {
  write_file(legacy() / "sync_state.db", "the whole database");
  write_file(legacy() / "logs" / "tavrin.log", "log");
  write_file(legacy() / "token.json", "token");
  // A file in the place of a folder makes the merge fail, so this start cannot be completed.
  write_file(data() / "logs", "a file where the legacy folder has a folder");
  // What an earlier copy left when it was cut short half-way through the database.
  write_file(data() / ".sync_state.db.partial", "the whole");

  // Without a marker the next start tries again, which works because the legacy files are still
  // complete.
  EXPECT_THROW(prepare_data_storage(data()), std::system_error);
  EXPECT_FALSE(present(marker()));
  EXPECT_EQ(read_file(legacy() / "sync_state.db"), "the whole database");
  EXPECT_EQ(read_file(legacy() / "logs" / "tavrin.log"), "log");

  fs::remove(data() / "logs");
  prepare_data_storage(data());

  // The leftover held only "the whole", so the full text shows that the partial file was not taken
  // for a finished copy.
  EXPECT_EQ(read_file(data() / "sync_state.db"), "the whole database");
  EXPECT_EQ(read_file(data() / "logs" / "tavrin.log"), "log");
  EXPECT_EQ(read_file(data() / "token.json"), "token");
  EXPECT_FALSE(present(data() / ".sync_state.db.partial"));
  EXPECT_TRUE(fs::is_regular_file(marker()));
}

TEST(ApplicationDataDirectoryTest, LiesInTheXdgDataHome) {
  struct Case {
    std::string xdg_data_home;
    fs::path expected;
  };
  // The XDG rules accept absolute paths only, so relative/home is ignored and the default
  // .local/share below HOME is used.
  const std::vector<Case> cases = {{"/data/home", "/data/home/io.zembra.vandrel"},
                                   {"relative/home", "/home/ann/.local/share/io.zembra.vandrel"},
                                   {"", "/home/ann/.local/share/io.zembra.vandrel"}};
  // HOME is fixed so that the expected defaults do not depend on who runs the test.
  test::ScopedEnvironmentVariable home("HOME", "/home/ann");
  for (const Case& c : cases) {
    test::ScopedEnvironmentVariable xdg("XDG_DATA_HOME", c.xdg_data_home);
    EXPECT_EQ(application_data_directory(), c.expected) << c.xdg_data_home;
  }
}

}  // namespace
}  // namespace tavrin
