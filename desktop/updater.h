// The desktop app's updater: reads the release manifest, and downloads, verifies and installs an
// update signed with the project's key. Nothing is unpacked before its signature is verified.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavrin {

class ProcessRunner;

struct UpdaterSettings {
  // HTTPS address of the release manifest (".../releases/latest.json").
  std::string feed_url;
  // The minisign public key every update must be signed with: the Base64 of the whole .pub file.
  std::string public_key;
  // Certificate authorities to trust instead of the system's (a development setting); empty: the
  // system's.
  std::filesystem::path ca_file;
  // The installed application bundle ("…/Mirolet.app") that an update replaces; empty when the
  // program does not run from a bundle, which can then be checked for updates but not updated.
  std::filesystem::path bundle_path;
  std::string current_version;
  // The manifest's platform key of this build, for example "darwin-aarch64" or "linux-x86_64".
  std::string platform;
};

// A newer release found in the manifest, for this platform.
struct AvailableUpdate {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  // The Base64 of the whole .minisig file of the archive.
  std::string signature;
};

// What a download reports while it runs: its start with the total size when known, each chunk's
// size, and its end.
struct UpdateProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> chunk;
  std::function<void()> finished;
};

// One operation at a time: the shell runs them on its worker for blocking work.
class Updater {
 public:
  // Unpacks updates with the system's tar.
  explicit Updater(UpdaterSettings settings);
  // Unpacks updates through `runner`, which must outlive this updater.
  Updater(UpdaterSettings settings, ProcessRunner& runner);

  // The newer release for this platform, or nothing when the manifest offers none. Throws
  // AppError with a sentence for the user.
  std::optional<AvailableUpdate> check();

  // Downloads `update`, verifies its signature and installs it in place of the bundle; the old
  // bundle is kept beside it until the new one has started. Throws AppError with a sentence for
  // the user and leaves the installed bundle unchanged on any failure.
  void download_and_install(const AvailableUpdate& update, const UpdateProgress& progress);

  // Reads the manifest and installs its release as download_and_install does. Throws AppError
  // with the reason when there is nothing to install: the release is not newer than this one, or
  // it has no download for this platform.
  void install_latest(const UpdateProgress& progress);

 private:
  UpdaterSettings settings_;
  ProcessRunner* runner_;
};

}  // namespace tavrin
