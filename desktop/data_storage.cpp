#include "data_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "paths.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::error_code& error, const fs::path& path) {
  throw std::system_error(error, path.string());
}

[[noreturn]] void fail_with_errno(const fs::path& path) {
  fail(std::error_code(errno, std::generic_category()), path);
}

// The file information of `path` (following a symbolic link), or the error of reading it.
struct FileInfo {
  fs::file_status status;
  std::error_code error;

  bool readable() const { return !error; }
  bool missing() const { return error == std::errc::no_such_file_or_directory; }
};

FileInfo file_info(const fs::path& path) {
  FileInfo info;
  info.status = fs::status(path, info.error);
  return info;
}

// "/a/b/" names the folder b, as "/a/b" does; its parent is /a, not /a/b.
fs::path without_trailing_separator(fs::path path) {
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

bool has_parent_folder(const fs::path& path) {
  return path.has_relative_path() && !path.parent_path().empty();
}

void create_folder_with_parents(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) fail(error, folder);
}

void write_marker(const fs::path& data_directory) {
  const fs::path marker = data_directory / MIGRATION_MARKER;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail_with_errno(marker);
  if (::close(fd) != 0) fail_with_errno(marker);
}

void sync_to_disk(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_with_errno(file);
  const bool synced = ::fsync(fd) == 0;
  const int sync_errno = errno;
  ::close(fd);
  if (!synced) fail(std::error_code(sync_errno, std::generic_category()), file);
}

// The copy goes to a hidden sibling first and takes the target's name only when complete and on
// disk (a hard link, which never replaces a file that appeared meanwhile), so a copy cut short
// never leaves a truncated file under the real name, where it would win over the source for good.
void copy_file_into_place(const fs::path& source, const fs::path& target) {
  const fs::path partial = target.parent_path() / ("." + target.filename().string() + ".partial");
  std::error_code error;
  fs::remove(partial, error);
  fs::copy_file(source, partial, error);
  if (error) fail(error, source);
  sync_to_disk(partial);
  if (::link(partial.c_str(), target.c_str()) != 0 && errno != EEXIST) fail_with_errno(target);
  fs::remove(partial, error);
  if (error) fail(error, partial);
}

void copy_entry_if_missing(const fs::directory_entry& entry, const fs::path& target) {
  std::error_code error;
  const fs::file_status own_status = entry.symlink_status(error);
  if (error) fail(error, entry.path());
  if (fs::is_directory(own_status)) {
    copy_missing_data(entry.path(), target);
  } else if (fs::is_regular_file(own_status) && !file_info(target).readable()) {
    copy_file_into_place(entry.path(), target);
  }
}

// True when the legacy folder has become the data directory.
bool bring_over_legacy_data(const fs::path& legacy_folder, const fs::path& data_directory) {
  if (!file_info(data_directory).readable()) {
    std::error_code rename_error;
    fs::rename(legacy_folder, data_directory, rename_error);
    // A failed rename (another volume, say) leaves both folders as they were: copy instead.
    if (!rename_error) return true;
  }
  copy_missing_data(legacy_folder, data_directory);
  return false;
}

}  // namespace

fs::path application_data_directory() {
#if defined(__APPLE__)
  return expand_home("~") / "Library" / "Application Support" / BUNDLE_IDENTIFIER;
#else
  const char* xdg_data_home = std::getenv("XDG_DATA_HOME");
  if (xdg_data_home && fs::path(xdg_data_home).is_absolute()) {
    return fs::path(xdg_data_home) / BUNDLE_IDENTIFIER;
  }
  return expand_home("~") / ".local" / "share" / BUNDLE_IDENTIFIER;
#endif
}

void prepare_data_storage(const fs::path& data_directory_path) {
  const fs::path data_directory = without_trailing_separator(data_directory_path);
  if (file_info(data_directory / MIGRATION_MARKER).readable()) return;

  if (has_parent_folder(data_directory)) {
    const fs::path legacy_folder = data_directory.parent_path() / APP_NAME;
    if (legacy_folder != data_directory) {
      const FileInfo legacy = file_info(legacy_folder);
      if (!legacy.readable() && !legacy.missing()) fail(legacy.error, legacy_folder);
      if (legacy.readable() && fs::is_directory(legacy.status) &&
          bring_over_legacy_data(legacy_folder, data_directory)) {
        write_marker(data_directory);
        return;
      }
    }
  }
  create_folder_with_parents(data_directory);
  write_marker(data_directory);
}

void copy_missing_data(const fs::path& source, const fs::path& destination) {
  create_folder_with_parents(destination);
  std::error_code error;
  fs::directory_iterator entries(source, error);
  if (error) fail(error, source);
  // A failed step ends the iteration with `error` set.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    copy_entry_if_missing(*entries, destination / entries->path().filename());
  }
  if (error) fail(error, source);
}

}  // namespace tavrin
