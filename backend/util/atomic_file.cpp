/*
 * Replaces a file by writing a randomly named neighbour and renaming it over the target. The steps
 * run in the order create, write, fsync, close, rename, and go through FileCalls; the folder sync
 * at the end calls the system directly. A failed step before that sync becomes an AppError with
 * errno's text.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "util/app_error.h"
#include "util/random.h"

namespace tavrin {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close the number a second time, when another
  // thread may already have got it for a new file.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

[[noreturn]] void fail(const std::string& action, const std::filesystem::path& path, int error) {
  throw AppError("Could not " + action + " " + path.string() + ": " + std::strerror(error));
}

void write_all(FileCalls& calls, int fd, std::string_view content,
               const std::filesystem::path& path) {
  while (!content.empty()) {
    const ssize_t written = calls.write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) fail("write", path, errno);
    // write may take fewer bytes than asked: after 4096 of 10000, the next call gets the remaining
    // 5904.
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The rename is durable only once the folder's entry is on disk too.
void sync_folder(const std::filesystem::path& folder) {
  // Errors are ignored here: the rename is already done, so a throw would break the promise that a
  // failure leaves the old file.
  FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

int FileCalls::create_exclusive(const char* path, mode_t mode) {
  return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
}

ssize_t FileCalls::write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}

int FileCalls::fsync(int fd) { return ::fsync(fd); }

int FileCalls::close(int fd) { return ::close(fd); }

int FileCalls::rename(const char* from, const char* to) { return ::rename(from, to); }

FileCalls& FileCalls::system() {
  static FileCalls calls;
  return calls;
}

void write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           const std::string& temp_prefix, const std::string& temp_suffix,
                           FileCalls& calls) {
  const std::filesystem::path folder = target.parent_path();
  const std::filesystem::path temp = folder / (temp_prefix + random_hex(8) + temp_suffix);
  FileDescriptor fd(calls.create_exclusive(temp.c_str(), 0600));
  if (fd.get() < 0) fail("create", temp, errno);
  // The try starts only after a successful create, so when the name is already taken, the file
  // that has it is not removed.
  try {
    write_all(calls, fd.get(), content, temp);
    // Without this sync before the rename, a crash could leave the target's name on content that
    // never reached the disk.
    if (calls.fsync(fd.get()) != 0) fail("sync", temp, errno);
    if (calls.close(fd.release()) != 0) fail("close", temp, errno);
    if (calls.rename(temp.c_str(), target.c_str()) != 0) fail("replace", target, errno);
  } catch (...) {
    // The error_code overload does not throw, so the caller sees the first failure.
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw;
  }
  sync_folder(folder);
}

}  // namespace tavrin
