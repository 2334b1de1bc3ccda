/*
 * Runs whole updates against a local HTTPS server: a bundle is packed and signed, announced in a
 * manifest, then checked for, downloaded and installed over an older bundle in a temporary folder.
 * The fixture prepares the installed 2.2.0 and a good 2.3.0 release; tests copy that Release,
 * change one thing, publish() it and run an Updater with settings(). Success and refusal are both
 * judged by comparing folder contents before and after, so files left beside the bundle count as
 * well.
 */
#include "updater.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "bundle_install.h"
#include "support/error_text.h"
#include "support/https_test_server.h"
#include "support/minisign_signer.h"
#include "support/run_tool.h"
#include "support/scripted_process_runner.h"
#include "support/temp_dir.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::HttpsTestServer;
using test::MinisignSigner;
using Tree = std::map<std::string, std::string>;

// Used both for the releases offered and in settings(), so the tests do not depend on the machine
// they run on.
constexpr const char* kPlatform = "darwin-aarch64";

// Returns its argument so that a folder can be created within the fixture's member initializers,
// before the server or signer that is given its path is built.
fs::path made_folder(const fs::path& path) {
  fs::create_directories(path);
  return path;
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A bundle as the build lays it out, its files telling which release it is.
void write_bundle(const fs::path& bundle, const std::string& release, bool with_program = true) {
  // Leaving out the program gives an archive that can be signed and unpacked but must not be
  // installed.
  if (with_program) write_file(bundle / "Contents/MacOS/tavrin", "program of " + release);
  write_file(bundle / "Contents/MacOS/tavrin-backend", "backend of " + release);
  // The release the bundle itself claims to be, which can differ from the one the manifest
  // announces for it.
  write_file(bundle / "Contents/Info.plist",
             "<plist version=\"1.0\"><dict>\n  <key>CFBundleShortVersionString</key>\n  <string>" +
                 release + "</string>\n</dict></plist>\n");
  write_file(bundle / "Contents/Resources/credentials.json", "{}");
}

// Every file under `root` with its content, and every folder (as "/" + its path).
Tree tree_of(const fs::path& root) {
  // Names are relative to `root`, so trees in different places can be compared, and the map makes
  // the order of the directory walk irrelevant. A missing root gives an empty tree. Folders are
  // recorded so that an extra or lost empty one shows up; permissions are not compared.
  Tree tree;
  if (!fs::exists(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      tree["/" + name] = "";
    } else {
      tree[name] = test::read_file(entry.path());
    }
  }
  return tree;
}

// Looks at one level and includes names that start with a dot, so a hidden work folder left by an
// update is seen too.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// What a release offers and how the server hands it out.
struct Release {
  // The version the manifest announces. Changing it touches neither the archive nor its signature.
  std::string version = "2.3.0";
  std::string platform = kPlatform;
  std::string url;
  // The bytes the server sends. A change made here after signing no longer fits `signature`.
  std::string archive;
  std::string signature;
  HttpsTestServer::Delivery delivery = HttpsTestServer::Delivery::whole;
};

// Records the calls of one download so that their order can be checked afterwards: start first,
// then the chunks, then one finish.
struct ProgressLog {
  std::vector<std::optional<std::uint64_t>> starts;
  std::uint64_t chunk_bytes = 0;
  int chunks_before_start = 0;
  int finishes = 0;
  std::uint64_t bytes_at_finish = 0;

  // The callbacks hold a pointer to this log, so it has to stay in place and outlive the download.
  UpdateProgress callbacks() {
    return {[this](std::optional<std::uint64_t> length) { starts.push_back(length); },
            [this](std::uint64_t length) {
              if (starts.empty()) ++chunks_before_start;
              chunk_bytes += length;
            },
            [this] {
              ++finishes;
              // A copy taken at this moment: a chunk that came after the finish would raise
              // chunk_bytes but not this value, and the comparison with the archive's size would
              // fail.
              bytes_at_finish = chunk_bytes;
            }};
  }
};

// Members are built in the order of their declaration, folder_ first, since the others take paths
// inside it. good_ is filled in the constructor's body because release_of() needs the server's
// address, the signer and a bundle on disk.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest()
      : server_(made_folder(folder_ / "server")),
        signer_(made_folder(folder_ / "keys")),
        bundle_(folder_ / "Applications" / "Mirolet.app") {
    write_bundle(bundle_, "2.2.0");
    write_bundle(folder_ / "release-2.3.0" / "Mirolet.app", "2.3.0");
    good_ = release_of(folder_ / "release-2.3.0", "2.3.0");
  }

  // The archive of the bundle in `release_folder`, signed with our key.
  Release release_of(const fs::path& release_folder, const std::string& version,
                     MinisignSigner::Algorithm algorithm = MinisignSigner::Algorithm::prehashed) {
    // The archive lies beside the release folder, so release-2.3.0 becomes release-2.3.0.tar.gz
    // and tar does not pack its own output. Calling this again for the same folder overwrites it.
    const fs::path archive = release_folder.string() + ".tar.gz";
    // With -C, the names in the archive start at Mirolet.app and not at the path of the temporary
    // folder.
    test::run_tool(
        "tar", {"-c", "-z", "-f", archive.string(), "-C", release_folder.string(), "Mirolet.app"});
    Release release;
    release.version = version;
    release.url = server_.url("/download/Mirolet-" + version + ".tar.gz");
    release.archive = test::read_file(archive);
    release.signature = signer_.sign(archive, algorithm);
    return release;
  }

  // Serves the manifest and the archive it points to. The manifest's path is the same for all
  // releases, so a test that loops over cases offers the latest one published.
  void publish(const Release& release) {
    const nlohmann::ordered_json manifest = {
        {"version", release.version},
        {"notes", "Faster syncs."},
        {"pub_date", "2026-01-05T09:00:00Z"},
        {"platforms",
         {{release.platform, {{"url", release.url}, {"signature", release.signature}}}}}};
    server_.serve("/releases/latest.json", manifest.dump());
    server_.serve(release.url.substr(release.url.find("/download/")), release.archive,
                  release.delivery);
  }

  // Filled by position, so the values must keep the order of the fields in UpdaterSettings. The
  // version has to match the bundle that the constructor writes.
  UpdaterSettings settings() const {
    return {server_.url("/releases/latest.json"),
            signer_.public_key(),
            server_.ca_file(),
            bundle_,
            "2.2.0",
            kPlatform};
  }

  // The installed bundle is exactly the old one and nothing was left beside it.
  void expect_untouched(const Tree& before, const std::string& context) {
    EXPECT_EQ(tree_of(bundle_), before) << context;
    // Besides the work folder, this rules out a Mirolet.app.previous: a refused update must not
    // have moved the old bundle aside.
    EXPECT_EQ(names_in(bundle_.parent_path()), std::set<std::string>{"Mirolet.app"}) << context;
  }

  test::TempDir folder_;
  HttpsTestServer server_;
  MinisignSigner signer_;
  fs::path bundle_;
  Release good_;
};

TEST_F(UpdaterTest, SignedNewerReleaseReplacesTheBundleAndKeepsThePreviousOne) {
  for (const auto algorithm :
       {MinisignSigner::Algorithm::prehashed, MinisignSigner::Algorithm::legacy}) {
    // Clears the new bundle and the previous one left by the first pass, so that both algorithms
    // start from a plain 2.2.0.
    fs::remove_all(bundle_.parent_path());
    write_bundle(bundle_, "2.2.0");
    const Tree old_tree = tree_of(bundle_);
    const Release release = release_of(folder_ / "release-2.3.0", "2.3.0", algorithm);
    publish(release);
    Updater updater(settings());

    const auto update = updater.check();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->version, "2.3.0");
    EXPECT_EQ(update->notes, "Faster syncs.");
    EXPECT_EQ(update->pub_date, "2026-01-05T09:00:00Z");
    EXPECT_EQ(update->url, release.url);
    ProgressLog progress;
    updater.download_and_install(*update, progress.callbacks());

    EXPECT_EQ(tree_of(bundle_), tree_of(folder_ / "release-2.3.0" / "Mirolet.app"));
    EXPECT_EQ(tree_of(previous_bundle_path(bundle_)), old_tree);
    EXPECT_EQ(names_in(bundle_.parent_path()),
              (std::set<std::string>{"Mirolet.app", "Mirolet.app.previous"}));
    // One start call with the full size, which the server announces for a release delivered whole.
    EXPECT_EQ(progress.starts, std::vector{std::optional<std::uint64_t>(release.archive.size())});
    EXPECT_EQ(progress.chunks_before_start, 0);
    EXPECT_EQ(progress.finishes, 1);
    EXPECT_EQ(progress.bytes_at_finish, release.archive.size());
  }
}

TEST_F(UpdaterTest, CheckOffersOnlyANewerReleaseForThisPlatform) {
  struct Case {
    std::string version;
    std::string platform;
    bool offered;
  };
  // 2.10.0 is newer than the installed 2.2.0 although it sorts before it as text, and 2.2.0-rc.1
  // comes before 2.2.0. A newer release for another platform is no error here: check() just offers
  // nothing, while install_latest() reports it in a later test.
  const std::vector<Case> cases = {{"2.3.0", kPlatform, true},  {"2.10.0", kPlatform, true},
                                   {"2.2.0", kPlatform, false}, {"2.2.0-rc.1", kPlatform, false},
                                   {"2.1.9", kPlatform, false}, {"2.3.0", "windows-x86_64", false}};
  for (const auto& c : cases) {
    Release release = good_;
    release.version = c.version;
    release.platform = c.platform;
    publish(release);
    EXPECT_EQ(Updater(settings()).check().has_value(), c.offered) << c.version << " " << c.platform;
  }
}

TEST_F(UpdaterTest, UnreadableManifestsAreErrors) {
  // The first two manifests also have no platforms, yet the message is about the version, so the
  // version is judged first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version": "2.3", "platforms": {}})",
       "The update's version \"2.3\" is not a version number."},
      {R"({"version": "", "platforms": {}})", "The update's version \"\" is not a version number."},
      {"<html>Moved</html>", "The update manifest could not be read: it is not a JSON object."},
      {R"({"version": "2.3.0", "platforms": {"darwin-aarch64": {"url": 7}}})",
       "The update manifest could not be read: the platform \"darwin-aarch64\": \"url\" is "
       "missing or not a text."},
  };
  for (const auto& [manifest, expected] : cases) {
    server_.serve("/releases/latest.json", manifest);
    EXPECT_EQ(test::error_text([&] { Updater(settings()).check(); }), expected) << manifest;
  }
}

TEST_F(UpdaterTest, RefusedUpdatesLeaveTheBundleAsItWas) {
  const Tree before = tree_of(bundle_);
  // The empty braces pass no progress callbacks, so the updater has to manage without them.
  auto install_latest = [this] { Updater(settings()).install_latest({}); };
  // Builds the offer by hand and so goes round check(), to show that download_and_install()
  // compares versions itself. The release is captured by value because the returned function is
  // stored and runs later, in the loop.
  auto install_offered = [this](const Release& release) {
    return [this, release] {
      Updater(settings())
          .download_and_install({release.version, "", "", release.url, release.signature}, {});
    };
  };
  write_bundle(folder_ / "release-hollow" / "Mirolet.app", "2.3.0", /*with_program=*/false);
  write_bundle(folder_ / "release-2.1.0" / "Mirolet.app", "2.1.0");
  const Release hollow = release_of(folder_ / "release-hollow", "2.3.0");
  MinisignSigner other(folder_ / "keys");
  // The file that release_of() packed for good_ in the constructor; it still holds the same bytes
  // as good_.archive.
  fs::path good_archive = folder_ / "release-2.3.0.tar.gz";

  struct Case {
    const char* name;
    Release release;
    std::function<void()> act;
    std::string expected;
  };
  std::vector<Case> cases;
  Release tampered = good_;
  // Flips one bit in the middle after signing. The size stays the same, so the download completes
  // and the signature has to reveal the change.
  tampered.archive[tampered.archive.size() / 2] ^= 0x20;
  cases.push_back(
      {"tampered archive", tampered, install_latest, "The update does not match its signature."});
  Release wrong_key = good_;
  // A valid signature over the right bytes, so the key is the one thing wrong.
  wrong_key.signature = other.sign(good_archive);
  cases.push_back({"signed with another key", wrong_key, install_latest,
                   "The update's signature does not match Mirolet's signing key."});
  Release truncated = good_;
  truncated.delivery = HttpsTestServer::Delivery::cut_off;
  cases.push_back({"truncated download", truncated, install_latest,
                   "The download of the update was cut off before it was complete."});
  Release elsewhere = good_;
  elsewhere.platform = "windows-x86_64";
  cases.push_back({"no download for this platform", elsewhere, install_latest,
                   "Mirolet 2.3.0 has no download for this computer (darwin-aarch64)."});
  Release same = good_;
  // check() would merely offer nothing for this release; install_latest() must give a reason.
  same.version = "2.2.0";
  cases.push_back({"same version, latest", same, install_latest,
                   "Mirolet is up to date: the latest release is 2.2.0."});
  Release downgrade = good_;
  downgrade.version = "2.1.0";
  cases.push_back({"downgrade offered directly", downgrade, install_offered(downgrade),
                   "Mirolet 2.1.0 is not newer than this copy (2.2.0); it was not installed."});
  // The signature is good, so this is refused for what the unpacked bundle lacks.
  cases.push_back({"archive without the program", hollow, install_latest,
                   "The update does not hold Mirolet.app with its program."});
  // Our own key signed this archive, and the signature does not cover the manifest's version. An
  // old release announced as 2.3.0 is therefore caught by the version inside the bundle, 2.1.0.
  Release older_inside = release_of(folder_ / "release-2.1.0", "2.3.0");
  cases.push_back(
      {"older release announced as newer", older_inside, install_latest,
       "The update holds Mirolet 2.1.0, not 2.3.0 as announced; it was not installed."});
  Release plain_http = good_;
  plain_http.url = "http" + good_.url.substr(5);
  cases.push_back(
      {"archive over plain HTTP", plain_http, install_latest,
       "Mirolet downloads the update over HTTPS only, not from " + plain_http.url + "."});

  // All cases share one installed bundle and one `before`, so a case that changed it would make
  // the following ones fail too.
  for (const auto& c : cases) {
    publish(c.release);
    EXPECT_EQ(test::error_text(c.act), c.expected) << c.name;
    expect_untouched(before, c.name);
  }
}

TEST_F(UpdaterTest, FeedWithAnUntrustedCertificateIsRefused) {
  publish(good_);
  // Without the test server's own certificate file, its certificate is not one the system trusts.
  // The rest of the message comes from the TLS library, so the test looks for a single word in it.
  UpdaterSettings system_trust = settings();
  system_trust.ca_file.clear();
  const std::string text = test::error_text([&] { Updater(system_trust).check(); });
  EXPECT_TRUE(text.starts_with("Could not download the update manifest: ")) << text;
  EXPECT_NE(text.find("certificate"), std::string::npos) << text;
}

TEST_F(UpdaterTest, FailedUnpackingLeavesTheBundleAsItWas) {
  const Tree before = tree_of(bundle_);
  publish(good_);
  // Stands in for tar and throws, so the download and the signature check are real and unpacking
  // is the step that fails.
  test::ScriptedProcessRunner runner([](const ProcessRequest&) -> ProcessResult {
    throw AppError("tar was still running after 300 seconds and was stopped.");
  });
  Updater updater(settings(), runner);

  EXPECT_EQ(test::error_text([&] { updater.install_latest({}); }),
            "tar was still running after 300 seconds and was stopped.");
  expect_untouched(before, "unpacking failed");
  const auto requests = runner.requests();
  // The sizes are asserted because the lines below index into both lists.
  ASSERT_EQ(requests.size(), 1u);
  const auto& arguments = requests[0].arguments;
  ASSERT_EQ(arguments.size(), 6u);
  // Both paths lie directly in one hidden work folder beside the bundle. expect_untouched() has
  // already shown that this folder is gone, so it is removed after a failure too.
  EXPECT_TRUE(
      fs::path(arguments[3]).parent_path().filename().string().starts_with(".Mirolet.app.update-"));
  EXPECT_EQ(fs::path(arguments[5]).parent_path(), fs::path(arguments[3]).parent_path());
}

TEST_F(UpdaterTest, LeftoversOfEarlierUpdatesAreRemovedAtStart) {
  write_bundle(previous_bundle_path(bundle_), "2.1.0");
  // An interrupted update leaves such a folder, with varying characters after "update-", so it has
  // to be found by the start of its name.
  write_file(bundle_.parent_path() / ".Mirolet.app.update-x1Yz2Q" / "update.tar.gz", "part");
  write_file(bundle_.parent_path() / "Other.app" / "Contents" / "Info.plist", "other");
  const Tree before = tree_of(bundle_);

  remove_update_leftovers(bundle_);
  remove_update_leftovers("");  // a program outside a bundle

  // The previous bundle goes as well, while another app in the same folder must stay.
  EXPECT_EQ(names_in(bundle_.parent_path()), (std::set<std::string>{"Mirolet.app", "Other.app"}));
  EXPECT_EQ(tree_of(bundle_), before);
}

}  // namespace
}  // namespace tavrin
