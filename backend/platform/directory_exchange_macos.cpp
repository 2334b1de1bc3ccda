/*
 * Swaps the entries with a single renamex_np call; RENAME_SWAP makes it exchange them where a
 * plain rename would replace the second, and a refusal becomes an internal AppError with the errno
 * text.
 */
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/directory_exchange.h"
#include "util/app_error.h"

namespace tavrin {

void exchange_directory_entries(const std::filesystem::path& first,
                                const std::filesystem::path& second) {
  if (::renamex_np(first.c_str(), second.c_str(), RENAME_SWAP) != 0) {
    throw AppError::internal("Could not swap " + first.string() + " and " + second.string() + ": " +
                             std::strerror(errno) + ".");
  }
}

}  // namespace tavrin
