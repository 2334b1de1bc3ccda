// Swapping two directory entries in one step, so that an application bundle is replaced without a
// moment in which its path names nothing or half a bundle. Each system has its own call for it.
#pragma once

#include <filesystem>

namespace tavrin {

// Exchanges the entries `first` and `second` (files or folders) atomically; both must exist on the
// same file system. Throws AppError naming both paths when the system refuses, and then neither
// entry has changed.
void exchange_directory_entries(const std::filesystem::path& first,
                                const std::filesystem::path& second);

}  // namespace tavrin
