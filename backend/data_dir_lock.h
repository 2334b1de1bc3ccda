// The data directory's lock: one service at a time keeps its files. A second service on the same
// data directory, on any port, would run the same jobs beside the first and copy their events
// twice, so it must refuse to start before it writes anything.
#pragma once

#include <filesystem>

namespace tavrin {

class DataDirLock {
 public:
  // Takes the exclusive lock of `folder` (the file tavrin.lock in it, created owner-only when
  // missing) without waiting. Throws AppError with a sentence for the user when another process
  // holds it or the lock file cannot be opened.
  explicit DataDirLock(const std::filesystem::path& folder);
  // Releases the lock. The process ending releases it too, however it ends.
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace tavrin
