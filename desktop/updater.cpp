/*
 * Compares the published release with the running version and, when the release is newer, puts it
 * in place of the installed bundle. Checking and installing both fetch the manifest afresh and
 * look the download up by platform key. An install then follows one fixed sequence: refuse early,
 * parse key and signature, download to a staging folder, verify, unpack, compare versions, swap.
 * Failures travel as exceptions, so a step runs only when the ones before it have succeeded.
 */
#include "updater.h"

#include <fstream>
#include <string_view>
#include <utility>

#include "bundle_install.h"
#include "minisign.h"
#include "platform/process_runner.h"
#include "release_manifest.h"
#include "semantic_version.h"
#include "update_download.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

// A manifest is a few hundred bytes; anything near this limit is not one.
constexpr DownloadLimits kManifestLimits{.max_bytes = 1024 * 1024,
                                         .total = std::chrono::seconds(30)};
// An application bundle with its web engine packs to a few hundred MiB at most; a slow line may
// take many minutes, a stalled one is given up by the stall limit long before.
constexpr DownloadLimits kArchiveLimits{.max_bytes = std::uint64_t{512} * 1024 * 1024,
                                        .total = std::chrono::hours(1)};

// The static is built on first use and lives until the program ends, so the pointer an Updater
// keeps to it stays valid after its constructor returns.
ProcessRunner& system_runner() {
  static PosixProcessRunner runner;
  return runner;
}

// `whose` opens the error sentence, so callers pass a capitalised possessive: "The update's" with
// the text "abc" gives: The update's version "abc" is not a version number.
SemanticVersion readable_version(const std::string& text, std::string_view whose) {
  const auto version = parse_semantic_version(text);
  if (!version) {
    throw AppError::bad_gateway(std::string(whose) + " version \"" + text +
                                "\" is not a version number.");
  }
  return *version;
}

// Writes the archive to the staging folder as it arrives, and reports each piece.
class ArchiveWriter {
 public:
  ArchiveWriter(const std::filesystem::path& file, const UpdateProgress& progress)
      : file_(file), out_(file, std::ios::binary | std::ios::trunc), progress_(progress) {
    if (!out_) throw_write_failure();
  }

  // Both callbacks capture this writer, so it must stay alive and in place for as long as the sink
  // is used.
  DownloadSink sink() {
    return {[this](std::optional<std::uint64_t> length) {
              if (progress_.started) progress_.started(length);
            },
            [this](std::string_view bytes) {
              out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
              // Checked before the chunk is reported, so progress does not count bytes the stream
              // has refused.
              if (!out_) throw_write_failure();
              if (progress_.chunk) progress_.chunk(bytes.size());
            }};
  }

  // Closing flushes what the stream still buffers. A write error that shows only then is caught
  // here, instead of leaving a truncated archive for the signature check to reject with a
  // misleading reason.
  void close() {
    out_.close();
    if (!out_) throw_write_failure();
  }

 private:
  [[noreturn]] void throw_write_failure() const {
    throw AppError::internal("Could not save the update to " + file_.string() + ".");
  }

  std::filesystem::path file_;
  std::ofstream out_;
  const UpdateProgress& progress_;
};

ReleaseManifest fetch_manifest(const UpdaterSettings& settings) {
  std::string text;
  download_https({settings.feed_url, settings.ca_file, "the update manifest"}, kManifestLimits,
                 {nullptr, [&text](std::string_view bytes) { text.append(bytes); }});
  return parse_release_manifest(text);
}

// An equal version is not newer, so the running release is not offered again. A version that
// cannot be read throws instead of counting as old.
bool is_newer_than_running(const UpdaterSettings& settings, const std::string& version) {
  return readable_version(version, "The update's") >
         readable_version(settings.current_version, "This copy of Mirolet's");
}

AvailableUpdate available_update(const ReleaseManifest& manifest, const ReleaseDownload& download) {
  return {manifest.version, manifest.notes, manifest.pub_date, download.url, download.signature};
}

}  // namespace

Updater::Updater(UpdaterSettings settings) : Updater(std::move(settings), system_runner()) {}

Updater::Updater(UpdaterSettings settings, ProcessRunner& runner)
    : settings_(std::move(settings)), runner_(&runner) {}

std::optional<AvailableUpdate> Updater::check() {
  const ReleaseManifest manifest = fetch_manifest(settings_);
  // An old release and a release without a download for this platform both come back as nothing
  // here; install_latest tells the two apart in its errors.
  if (!is_newer_than_running(settings_, manifest.version)) return std::nullopt;
  const auto download = manifest.platforms.find(settings_.platform);
  if (download == manifest.platforms.end()) return std::nullopt;
  return available_update(manifest, download->second);
}

void Updater::install_latest(const UpdateProgress& progress) {
  // The manifest is read again, so the release installed may be later than the one an earlier
  // check() returned.
  const ReleaseManifest manifest = fetch_manifest(settings_);
  if (!is_newer_than_running(settings_, manifest.version)) {
    throw AppError::conflict("Mirolet is up to date: the latest release is " + manifest.version +
                             ".");
  }
  const auto download = manifest.platforms.find(settings_.platform);
  if (download == manifest.platforms.end()) {
    throw AppError::not_found("Mirolet " + manifest.version +
                              " has no download for this computer (" + settings_.platform + ").");
  }
  download_and_install(available_update(manifest, download->second), progress);
}

void Updater::download_and_install(const AvailableUpdate& update, const UpdateProgress& progress) {
  if (settings_.bundle_path.empty()) {
    throw AppError::conflict("Mirolet cannot update itself: it is not running from its bundle.");
  }
  // Tested here as well because `update` comes from the caller and may not have passed through
  // check(); this keeps an older release from replacing the bundle.
  if (!is_newer_than_running(settings_, update.version)) {
    throw AppError::conflict("Mirolet " + update.version + " is not newer than this copy (" +
                             settings_.current_version + "); it was not installed.");
  }
  // Parsed before the download, so a malformed key or signature fails without fetching the
  // archive.
  const MinisignPublicKey key = parse_minisign_public_key(settings_.public_key);
  const MinisignSignature signature = parse_minisign_signature(update.signature);
  // Declared before the writer, so on an exception the writer's file is closed before the staging
  // object is destroyed.
  UpdateStaging staging(settings_.bundle_path);
  ArchiveWriter writer(staging.archive(), progress);
  download_https({update.url, settings_.ca_file, "the update"}, kArchiveLimits, writer.sink());
  writer.close();
  // Reports the end of the download only; verification, unpacking or the swap can still fail after
  // it.
  if (progress.finished) progress.finished();
  verify_minisign(staging.archive(), key, signature);
  const auto unpacked = unpack_update(*runner_, staging, settings_.bundle_path.filename().string());
  // The signature covers the archive, not the version text in the manifest, so the unpacked bundle
  // is compared with that text separately.
  check_bundle_version(unpacked, update.version);
  swap_in_bundle(unpacked, settings_.bundle_path);
}

}  // namespace tavrin
