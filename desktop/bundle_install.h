// Replacing the installed application bundle with an update's: the archive is staged and unpacked
// in a hidden folder beside the bundle, on the same file system, and the two bundles are swapped in
// one step. Until then the installed bundle is never touched; afterwards the old one is kept
// beside it until the new one has started.
#pragma once

#include <filesystem>
#include <string>

namespace tavrin {

class ProcessRunner;

// A hidden folder ".<bundle name>.update-XXXXXX" beside the bundle, removed with everything in it
// when this object ends, whether the update was installed or not.
class UpdateStaging {
 public:
  // Throws AppError when the folder cannot be made (for example, the bundle's folder is read-only).
  explicit UpdateStaging(const std::filesystem::path& bundle_path);
  ~UpdateStaging();
  UpdateStaging(const UpdateStaging&) = delete;
  UpdateStaging& operator=(const UpdateStaging&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path archive() const { return folder_ / "update.tar.gz"; }

 private:
  std::filesystem::path folder_;
};

// Unpacks the staged archive (a gzip'd tar holding "<bundle name>/…") with the system's tar and
// returns the unpacked bundle. Throws AppError with a sentence for the user when tar fails or runs
// too long, or when the unpacked tree holds no "<bundle name>/Contents/MacOS/tavrin".
std::filesystem::path unpack_update(ProcessRunner& runner, const UpdateStaging& staging,
                                    const std::string& bundle_name);

// Throws AppError with a sentence for the user when the bundle's Contents/Info.plist names a
// version (CFBundleShortVersionString) other than `announced`: the manifest is not signed, so this
// keeps an older signed archive from being passed off as a newer release. A bundle without an XML
// Info.plist naming its version is not checked.
void check_bundle_version(const std::filesystem::path& bundle, const std::string& announced);

// Swaps `unpacked_bundle` in for `bundle_path` and keeps the old bundle at
// previous_bundle_path(bundle_path), replacing an older one kept there. Throws AppError when the
// swap fails; the installed bundle is then unchanged.
void swap_in_bundle(const std::filesystem::path& unpacked_bundle,
                    const std::filesystem::path& bundle_path);

// "…/Mirolet.app.previous" for "…/Mirolet.app".
std::filesystem::path previous_bundle_path(const std::filesystem::path& bundle_path);

// Removes the bundle kept by the last update and any staging folder a stopped update left beside
// `bundle_path`. For the app's start, once the running bundle is the new one; does nothing for an
// empty path (a program that runs outside a bundle). Throws AppError naming what could not be
// removed; the caller logs it and goes on, and the next start tries again.
void remove_update_leftovers(const std::filesystem::path& bundle_path);

}  // namespace tavrin
