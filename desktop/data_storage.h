// The desktop app's data directory: where it lies, and its preparation before every start of the
// backend, which brings the user's files over once from the folder that earlier releases used.
#pragma once

#include <filesystem>
#include <string_view>

#include "app_identity.h"

namespace tavrin {

// Empty; its presence alone says the data directory has been prepared once, so the legacy folder
// is never read again.
inline constexpr std::string_view MIGRATION_MARKER = ".tavrin-v2-data-migrated";

// On macOS ~/Library/Application Support/io.zembra.vandrel; elsewhere the folder of that name in
// the XDG data home (XDG_DATA_HOME when it is an absolute path, else ~/.local/share).
std::filesystem::path application_data_directory();

// Makes sure `data_directory` exists and, until the migration marker is written, brings the
// user's files over from the legacy folder ("Tavrin" beside the data directory): the legacy folder
// becomes the data directory when that is missing, otherwise its missing files are copied in.
// The legacy folder is only ever renamed as a whole, never changed; a failure leaves no marker,
// so the next start tries again. Throws std::system_error with the operating system's error,
// whose text names the path it concerns.
void prepare_data_storage(const std::filesystem::path& data_directory);

// Copies every regular file of `source` that is missing in `destination`, at every depth, with
// its content and permission bits; files already in `destination` always win, and anything that
// is neither a file nor a folder (symbolic links, sockets, devices) is skipped. Each file appears
// under its name only once it is complete and on disk, so an interrupted copy is finished by the
// next call instead of leaving a truncated file that would win. Throws std::system_error with
// the first error met.
void copy_missing_data(const std::filesystem::path& source,
                       const std::filesystem::path& destination);

}  // namespace tavrin
