/*
 * Builds an update beside the installed bundle and exchanges the two directories once the new one
 * is complete. The caller creates an UpdateStaging, puts the archive at its archive() path, then
 * calls unpack_update, check_bundle_version and swap_in_bundle in that order. The staging object
 * must outlive all of them, because the unpacked bundle lies in its folder. The staging and
 * ".previous" names are each built in one helper, which lets remove_update_leftovers find at a
 * later start what an update left on disk.
 */
#include "bundle_install.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/directory_exchange.h"
#include "platform/mac_tools.h"
#include "platform/process_runner.h"
#include "util/app_error.h"
#include "util/strings.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// Unpacking a few hundred MiB takes seconds; minutes mean something is wrong.
constexpr std::chrono::minutes kUnpackTimeLimit{5};

// Shared by the UpdateStaging constructor and the leftover scan, so both agree on the name:
// "Mirolet.app" gives ".Mirolet.app.update-".
std::string staging_prefix(const fs::path& bundle_path) {
  return "." + bundle_path.filename().string() + ".update-";
}

// A path that does not exist counts as removed, so callers need not test for it first.
void remove_tree(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) {
    throw AppError::internal("Could not remove " + path.string() + ": " + error.message() + ".");
  }
}

// The text of the <string> element after <key>`key`</key> in an XML property list, if any.
std::optional<std::string> plist_string(const std::string& plist, const std::string& key) {
  const std::string key_element = "<key>" + key + "</key>";
  const std::size_t after_key = plist.find(key_element);
  if (after_key == std::string::npos) return std::nullopt;
  constexpr std::string_view kOpen = "<string>";
  // Trimming skips the line break and indentation between the key and its value. The value must
  // come next: a key followed by another element yields nothing, not a later string.
  std::string_view rest = trim(std::string_view(plist).substr(after_key + key_element.size()));
  if (!rest.starts_with(kOpen)) return std::nullopt;
  rest.remove_prefix(kOpen.size());
  const std::size_t end = rest.find("</string>");
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(trim(rest.substr(0, end)));
}

}  // namespace

UpdateStaging::UpdateStaging(const fs::path& bundle_path) {
  // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string and
  // holds the real folder name afterwards.
  std::string pattern =
      (bundle_path.parent_path() / staging_prefix(bundle_path)).string() + "XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    throw AppError::internal("Could not prepare the update beside " + bundle_path.string() + ": " +
                             std::error_code(errno, std::generic_category()).message() + ".");
  }
  folder_ = pattern;
}

UpdateStaging::~UpdateStaging() {
  std::error_code ignored;  // a destructor cannot report; the next start removes what is left
  fs::remove_all(folder_, ignored);
}

fs::path unpack_update(ProcessRunner& runner, const UpdateStaging& staging,
                       const std::string& bundle_name) {
  const fs::path target = staging.folder() / "unpacked";
  std::error_code error;
  fs::create_directory(target, error);
  if (error) {
    throw AppError::internal("Could not prepare the update: " + error.message() + ".");
  }
  const ProcessResult result =
      runner.run({mac_tool_path(MacTool::tar),
                  {"-x", "-z", "-f", staging.archive().string(), "-C", target.string()},
                  {},
                  kUnpackTimeLimit});
  if (result.exit_status != 0) {
    throw AppError("The update could not be unpacked: " + std::string(trim(result.standard_error)));
  }
  const fs::path bundle = target / bundle_name;
  // The overload with an error code returns false for a missing path instead of throwing, so the
  // user gets the sentence below.
  if (!fs::is_regular_file(bundle / "Contents" / "MacOS" / "tavrin", error)) {
    throw AppError("The update does not hold " + bundle_name + " with its program.");
  }
  return bundle;
}

void check_bundle_version(const fs::path& bundle, const std::string& announced) {
  // A file that cannot be opened reads as empty text, which holds no version, so the comparison
  // below is skipped.
  std::ifstream in(bundle / "Contents" / "Info.plist", std::ios::binary);
  const std::string plist((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto version = plist_string(plist, "CFBundleShortVersionString");
  // The comparison is by exact text: "1.2" and "1.2.0" count as different.
  if (version && *version != announced) {
    throw AppError("The update holds Mirolet " + *version + ", not " + announced +
                   " as announced; it was not installed.");
  }
}

void swap_in_bundle(const fs::path& unpacked_bundle, const fs::path& bundle_path) {
  const fs::path previous = previous_bundle_path(bundle_path);
  // Clears the name first, since a rename cannot replace a directory that has contents. If this
  // throws, the exchange has not happened yet.
  remove_tree(previous);
  // From here on the path `unpacked_bundle` names the old bundle, which is why the rename below
  // moves that path.
  exchange_directory_entries(unpacked_bundle, bundle_path);
  // The new bundle is in place now, so a failure here is no failure of the update: the old bundle
  // then goes with the staging folder instead of being kept.
  std::error_code ignored;
  fs::rename(unpacked_bundle, previous, ignored);
}

fs::path previous_bundle_path(const fs::path& bundle_path) {
  return bundle_path.parent_path() / (bundle_path.filename().string() + ".previous");
}

void remove_update_leftovers(const fs::path& bundle_path) {
  if (bundle_path.empty()) return;
  remove_tree(previous_bundle_path(bundle_path));
  std::error_code error;
  const std::string prefix = staging_prefix(bundle_path);
  // A failed open or increment sets `error` and ends the loop, so the check after it tells a
  // failed scan from a finished one.
  for (fs::directory_iterator entry(bundle_path.parent_path(), error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().filename().string().starts_with(prefix)) remove_tree(entry->path());
  }
  if (error) {
    throw AppError::internal("Could not look for update leftovers beside " + bundle_path.string() +
                             ": " + error.message() + ".");
  }
}

}  // namespace tavrin
