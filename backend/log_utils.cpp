/*
 * Turns messages and errors into one text each and sends them to a size-rotated file and to a
 * short in-memory list of recent lines. Loggers from get_logger write through a single sink, whose
 * base class holds a mutex during each record, and that lock is what serialises RotatingLogFile.
 * ActivityLog escapes a message once, keeps it with a clock time in memory, then passes the same
 * detail to its logger. Readers get copied lines, or a JSON text kept until the count of appended
 * lines moves on.
 */
#include "log_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "paths.h"
#include "util/app_error.h"
#include "util/hex.h"
#include "util/local_time.h"
#include "util/stack_trace.h"

namespace tavrin {
namespace {

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::critical:
      return "CRITICAL";
    case spdlog::level::debug:
    case spdlog::level::trace:
      return "DEBUG";
    default:
      return "INFO";
  }
}

// "2026-03-07 16:05:09 [INFO] tavrin.backend: message"
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LogFileSink(const std::filesystem::path& path)
      : file_(path, MAX_LOG_BYTES, BACKUP_COUNT) {}

 protected:
  // Runs with the base class's mutex held. The payload is written as it comes, because stack
  // traces need their line breaks; escaping therefore has to happen before a text reaches the
  // logger.
  void sink_it_(const spdlog::details::log_msg& record) override {
    std::string line = format_local_time(record.time, "%Y-%m-%d %H:%M:%S");
    line += " [";
    line += level_name(record.level);
    line += "] ";
    line.append(record.logger_name.data(), record.logger_name.size());
    line += ": ";
    line.append(record.payload.data(), record.payload.size());
    line += '\n';
    file_.write(line);
  }
  void flush_() override {}  // records are written unbuffered

 private:
  RotatingLogFile file_;
};

// A text from outside (a job's name, a server's error) could end a record with a line break and
// forge the next one: its control characters, C0, DEL and C1 (as UTF-8), are written as escapes.
std::string with_control_characters_escaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    // Unsigned, since where char is signed the bytes of UTF-8 letters would be negative and pass
    // the test for values below 0x20.
    const auto byte = static_cast<unsigned char>(text[index]);
    const unsigned char next = index + 1 < text.size() ? text[index + 1] : 0;
    if (byte == '\n') {
      escaped += "\\n";
    } else if (byte == '\r') {
      escaped += "\\r";
    } else if (byte == '\t') {
      escaped += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      escaped += "\\x" + to_hex(&byte, 1);
    } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
      escaped += "\\u00" + to_hex(&next, 1);
      ++index;
    } else {
      escaped += text[index];
    }
  }
  return escaped;
}

// "message" or "message: error text", escaped.
std::string record_detail(const std::string& message, const std::exception* error) {
  std::string detail = with_control_characters_escaped(message);
  if (error) {
    detail += ": ";
    detail += with_control_characters_escaped(error->what());
  }
  return detail;
}

// Prefers the given error, then the exception being handled, and last the stack of this call,
// which also serves for exceptions not derived from std::exception.
std::string trace_of_handled_error(const std::exception* error) {
  if (error) return stack_trace_of(*error);
  if (const std::exception_ptr handled = std::current_exception()) {
    try {
      std::rethrow_exception(handled);
    } catch (const std::exception& handled_error) {
      return stack_trace_of(handled_error);
    } catch (...) {
    }
  }
  return current_stack_trace();
}

void write_error_record(spdlog::logger& logger, const std::string& detail,
                        const std::exception* error) {
  const std::string record = detail + '\n' + trace_of_handled_error(error);
  // As a string view the record is logged verbatim; braces in it are not read as format fields.
  logger.log(spdlog::level::err, spdlog::string_view_t(record));
}

}  // namespace

RotatingLogFile::RotatingLogFile(std::filesystem::path path, std::uintmax_t max_bytes,
                                 int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
  open();
}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RotatingLogFile::open() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    throw AppError("Could not open the log file " + path_.string() + ": " + std::strerror(errno));
  }
  struct stat info {};
  // Appending continues an existing file, so the count starts from its present size; otherwise a
  // restart would postpone rotation.
  size_ = ::fstat(fd_, &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
}

void RotatingLogFile::rotate() {
  ::close(fd_);
  // If open() throws below, the destructor must not close the old descriptor number again.
  fd_ = -1;
  auto numbered = [this](int number) {
    return std::filesystem::path(path_.string() + "." + std::to_string(number));
  };
  std::error_code ignored;  // a missing older file is simply not moved
  if (backup_count_ > 0) {
    // Highest number first, so each file moves into a place already vacated; starting from 1 would
    // overwrite the older files one after another.
    for (int number = backup_count_ - 1; number >= 1; --number) {
      std::filesystem::rename(numbered(number), numbered(number + 1), ignored);
    }
    std::filesystem::rename(path_, numbered(1), ignored);
  } else {
    // Without backups the file has to go, as open() does not truncate.
    std::filesystem::remove(path_, ignored);
  }
  open();
}

void RotatingLogFile::write(std::string_view record) {
  // At 999900 bytes of 1000000, a record of 99 bytes still fits and one of 100 rotates first. An
  // empty file is never rotated, so an oversized record is written whole.
  if (size_ > 0 && size_ + record.size() >= max_bytes_) rotate();
  // A write may take only part of the record; the loop sends the rest.
  while (!record.empty()) {
    const ssize_t written = ::write(fd_, record.data(), record.size());
    if (written < 0 && errno == EINTR) continue;
    // A log file that cannot be written has nowhere to report that; the record is dropped.
    if (written <= 0) return;
    size_ += static_cast<std::uintmax_t>(written);
    record.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name, LogLevel level) {
  static std::mutex setup_mutex;  // one set-up per logger name, even when threads race
  std::lock_guard lock(setup_mutex);
  if (auto existing = spdlog::get(name)) return existing;
  // Made on the first call; if opening the file throws, the next call tries again.
  static const auto sink = std::make_shared<LogFileSink>(get_log_path());
  auto logger = std::make_shared<spdlog::logger>(name, sink);
  logger->set_level(level == LogLevel::error ? spdlog::level::err : spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

void log_exception(spdlog::logger& logger, const std::string& message,
                   const std::exception* error) {
  write_error_record(logger, record_detail(message, error), error);
}

ActivityLog::ActivityLog(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}

void ActivityLog::log(const std::string& message) {
  // Carries no time or level, because the sink adds its own.
  const std::string detail = record_detail(message, nullptr);
  append("[" + format_local_time(std::chrono::system_clock::now(), "%H:%M:%S") + "] " + detail);
  logger_->log(spdlog::level::info, spdlog::string_view_t(detail));
}

void ActivityLog::log_error(const std::string& message, const std::exception* error) {
  const std::string detail = record_detail(message, error);
  append("[" + format_local_time(std::chrono::system_clock::now(), "%H:%M:%S") + "] ERROR: " +
         detail);
  write_error_record(*logger_, detail, error);
}

void ActivityLog::append(std::string line) {
  std::lock_guard lock(lines_mutex_);
  lines_.push_back(std::move(line));
  // Keeps growing once the list is full and its size stands still, so it still shows that lines
  // changed.
  ++appended_;
  while (lines_.size() > ACTIVITY_LOG_LINES) lines_.pop_front();
}

std::vector<std::string> ActivityLog::newest(std::int64_t limit) const {
  std::lock_guard lock(lines_mutex_);
  // Must precede the cast, which would turn -1 into a huge count and return every line.
  if (limit <= 0) return {};
  const auto count = std::min<std::size_t>(static_cast<std::size_t>(limit), lines_.size());
  return {lines_.end() - static_cast<std::ptrdiff_t>(count), lines_.end()};
}

std::shared_ptr<const std::string> ActivityLog::newest_json(std::int64_t limit) const {
  std::lock_guard making(newest_json_mutex_);
  std::uint64_t appended = 0;
  {
    // Released before newest() is called, which takes the same non-recursive mutex.
    std::lock_guard lock(lines_mutex_);
    appended = appended_;
  }
  if (!newest_json_.text || newest_json_.limit != limit || newest_json_.appended != appended) {
    // A line added in between is in the text too, and makes the next request make it again.
    const nlohmann::json lines = newest(limit);
    // Bytes that are not valid UTF-8 are replaced, where the default would throw. Only one limit
    // is remembered, and callers still holding the previous text keep it alive.
    newest_json_ = {limit, appended,
                    std::make_shared<const std::string>(
                        lines.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))};
  }
  return newest_json_.text;
}

}  // namespace tavrin
