// Files that must never be half-written (jobs, tokens): the new text goes to a temporary file in
// the same folder with owner-only permissions, is flushed and synced to disk, and is renamed over
// the target, so a crash leaves either the old file or the new one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin {

// Writes `content` to `target` atomically. The temporary file is named `temp_prefix` + 16 random
// hexadecimal digits + `temp_suffix`. On failure throws AppError naming the file; the old file is
// left as it was and the temporary file is removed.
void write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           const std::string& temp_prefix = ".tmp.",
                           const std::string& temp_suffix = ".tmp");

}  // namespace tavrin
