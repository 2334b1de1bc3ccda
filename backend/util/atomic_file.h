// Files that must never be half-written (jobs, tokens): the new text goes to a temporary file in
// the same folder with owner-only permissions, is flushed and synced to disk, and is renamed over
// the target, so a crash leaves either the old file or the new one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin {

// The system calls an atomic write makes, one virtual per step. The base class makes the real
// calls; a test derives from it and overrides one step to fail it (or to count calls), then checks
// what is left on disk. Each method returns what its POSIX call returns and sets errno on failure.
class FileCalls {
 public:
  virtual ~FileCalls() = default;

  // open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)
  virtual int create_exclusive(const char* path, mode_t mode);
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);

  // The real calls, shared by every caller that is not under test.
  static FileCalls& system();
};

// Writes `content` to `target` atomically. The temporary file is named `temp_prefix` + 16 random
// hexadecimal digits + `temp_suffix`. On failure throws AppError naming the file; the old file is
// left as it was and the temporary file is removed.
void write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           const std::string& temp_prefix = ".tmp.",
                           const std::string& temp_suffix = ".tmp",
                           FileCalls& calls = FileCalls::system());

}  // namespace tavrin
