// The backend's logging: the persistent log file logs/tavrin.log with its size rotation, the
// named loggers that write it, and the activity log, the newest lines that the web interface shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
}

namespace tavrin {

inline constexpr std::uintmax_t MAX_LOG_BYTES = 1000000;
inline constexpr int BACKUP_COUNT = 5;
inline constexpr std::size_t ACTIVITY_LOG_LINES = 500;

// A file that is rotated before a record would bring it to `max_bytes` or more: "name.4" becomes
// "name.5" (the old "name.5" is deleted), and so on down to the file itself becoming "name.1".
// Records are written straight to the file, unbuffered. Not thread-safe: the owner serialises.
class RotatingLogFile {
 public:
  RotatingLogFile(std::filesystem::path path, std::uintmax_t max_bytes, int backup_count);
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  void write(std::string_view record);

 private:
  void open();
  void rotate();

  std::filesystem::path path_;
  std::uintmax_t max_bytes_;
  int backup_count_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
};

enum class LogLevel { info, error };

// The named logger, attached to logs/tavrin.log on its first request; later requests return it
// unchanged and ignore `level`. Every logger shares one rotating output.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name = "tavrin",
                                           LogLevel level = LogLevel::info);

// One error record: `message`, and ": " plus the error's text when an error is given, followed by
// the stack trace of that error (or of the one being handled). Here and in ActivityLog, control
// characters of the message and of the error's text are written as escapes ("\n", "\x1b"), so
// that a text from outside cannot end a record and forge the next one.
void log_exception(spdlog::logger& logger, const std::string& message,
                   const std::exception* error = nullptr);

// The newest log lines of this run, oldest first, shared by every thread. Each line is also written
// to the log file through the logger "tavrin.backend".
class ActivityLog {
 public:
  explicit ActivityLog(std::shared_ptr<spdlog::logger> logger);
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  // "[HH:MM:SS] message"
  void log(const std::string& message);
  // "[HH:MM:SS] ERROR: message" or "[HH:MM:SS] ERROR: message: error text", and an error record
  // with the stack trace in the log file.
  void log_error(const std::string& message, const std::exception* error = nullptr);

  // The newest `limit` lines, oldest first; none for a limit of 0 or less.
  std::vector<std::string> newest(std::int64_t limit) const;
  // The same lines as a JSON array, made once and shared by every request for the same limit
  // until a line is added: every open interface polls them.
  std::shared_ptr<const std::string> newest_json(std::int64_t limit) const;

 private:
  struct NewestJson {
    std::int64_t limit = 0;
    std::uint64_t appended = 0;
    std::shared_ptr<const std::string> text;
  };

  void append(std::string line);

  std::shared_ptr<spdlog::logger> logger_;
  mutable std::mutex lines_mutex_;  // guards lines_ and appended_; held only to append, trim or copy
  std::deque<std::string> lines_;
  std::uint64_t appended_ = 0;  // lines ever appended
  // Taken before lines_mutex_: one request makes the text, the others wait and share it.
  mutable std::mutex newest_json_mutex_;
  mutable NewestJson newest_json_;  // guarded by newest_json_mutex_
};

}  // namespace tavrin
