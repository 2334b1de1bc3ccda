#include "data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/app_error.h"

namespace tavrin {
namespace {

constexpr const char* LOCK_FILE_NAME = "tavrin.lock";

}  // namespace

// flock, not a POSIX record lock, which ends as soon as the process closes any descriptor of the
// file. Close-on-exec, so that no tool or reader process the service starts keeps the lock after
// the service is gone.
DataDirLock::DataDirLock(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / LOCK_FILE_NAME;
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    throw AppError("Could not open the lock file " + file.string() + ": " + std::strerror(errno));
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
  const int error = errno;
  ::close(fd_);
  if (error == EWOULDBLOCK) {
    throw AppError("Another backend is already running with the data directory " +
                   folder.string() + ". Only one backend can use it at a time.");
  }
  throw AppError("Could not lock the data directory " + folder.string() + ": " +
                 std::strerror(error));
}

DataDirLock::~DataDirLock() { ::close(fd_); }

}  // namespace tavrin
