/*
 * Reads New Outlook's calendars by running three outside processes in turn: a check that Outlook
 * runs, a clone of its store, and the reader on that clone. snapshot() carries the whole sequence
 * and turns what goes wrong in these steps into sentences for the user. list_calendars() and
 * get_snapshot() both build on it, the first keeping the list for a short while, the second
 * choosing one calendar and refusing it unless its data covers the window. The reader's output is
 * accepted only after its schema and migration state have been checked.
 */
#include "outlook_native.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "native_reader.h"
#include "outlook_interface.h"
#include "paths.h"
#include "platform/mac_tools.h"
#include "platform/self_executable.h"
#include "platform/time_zone.h"
#include "util/app_error.h"
#include "util/strings.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kProcessCheckLimit = 5s;
// The clone and the reader run under the snapshot lock, so their limits add up for a waiting
// caller: about 15 + 60 = 75 seconds for each read ahead of it.
constexpr auto kCloneLimit = 15s;
constexpr auto kReaderLimit = 60s;
constexpr auto kCalendarListLifetime = 15s;
constexpr const char* kSnapshotFolderPrefix = "tavrin-native-";

// Failure texts, in the order in which a read can meet them.
constexpr const char* kNotInstalled = "Microsoft Outlook is not installed.";
constexpr const char* kNotRunning = "Open New Outlook and let your calendars sync before running Tavrin.";
constexpr const char* kStoreMissing =
    "New Outlook local calendar data is unavailable. Open Outlook and let it finish syncing.";
constexpr const char* kPrivacyRefusal =
    "macOS blocked access to Outlook's local data. In System Settings > Privacy & Security > Files & "
    "Folders > Mirolet, enable Data shared by Microsoft Word and affiliated apps, then restart Tavrin. "
    "Google events are preserved.";
constexpr const char* kCloneFailed = "Could not snapshot Outlook's local store: ";
constexpr const char* kReaderFailed =
    "The native Outlook reader failed. Open Outlook, wait for calendars to sync, and try again.";
constexpr const char* kInvalidSnapshot = "Invalid native calendar snapshot; sync stopped.";
constexpr const char* kCalendarMissing =
    "The selected account/calendar is missing from New Outlook. Google events are preserved. "
    "Re-select its current calendar in this job.";

// Being noreturn, it can end a function that has to return a value, as in app_path().
[[noreturn]] void fail(const std::string& text) { throw AppError::unavailable(text); }

// One snapshot at a time in the whole backend, whatever OutlookNative object asks.
std::mutex& snapshot_lock() {
  // A function-local static is initialised once, even when several threads arrive here first
  // together.
  static std::mutex lock;
  return lock;
}

// A fresh private folder (mode 0700) for one clone, removed with everything in it when it goes.
class SnapshotFolder {
 public:
  explicit SnapshotFolder(const fs::path& temp_root) {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which
    // afterwards holds the real path. When it fails, the constructor throws and the destructor
    // does not run, so nothing is removed.
    std::string pattern = (temp_root / (std::string(kSnapshotFolderPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
      fail("Could not create a folder for Outlook's snapshot: " + std::error_code(errno, std::generic_category()).message());
    }
    path_ = pattern;
  }
  ~SnapshotFolder() {
    std::error_code ignored;  // nothing sensible is left to do when removal fails
    fs::remove_all(path_, ignored);
  }
  // A copy would be a second owner, and the first one destroyed would remove the folder under the
  // other.
  SnapshotFolder(const SnapshotFolder&) = delete;
  SnapshotFolder& operator=(const SnapshotFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A tool that cannot start or outlives its time limit fails the read like any other Outlook
// failure, with the runner's sentence.
ProcessResult run_or_fail(ProcessRunner& runner, const ProcessRequest& request) {
  // Only a throwing runner is handled here. A tool that ran and exited non-zero comes back as a
  // normal result, and the caller judges its exit status.
  try {
    return runner.run(request);
  } catch (const AppError& error) {
    fail(error.what());
  }
}

// Matches the system's wording for EPERM ("Operation not permitted") and EACCES ("Permission
// denied") in a tool's error output, in any letter case.
bool is_privacy_refusal(const std::string& error_text) {
  const std::string lower = ascii_lower(error_text);
  return lower.find("not permitted") != std::string::npos ||
         lower.find("permission denied") != std::string::npos;
}

// The failure text of a reader that exited non-zero: its failure document's, when it printed one.
std::string reader_failure_text(const std::string& output) {
  // With exceptions switched off, text that is not JSON gives a discarded value, which is not an
  // object and so ends in the general sentence.
  const Json document = Json::parse(output, nullptr, false);
  if (document.is_object()) {
    const auto error = document.find("error");
    if (error != document.end() && error->is_string() && !error->get<std::string>().empty()) {
      return error->get<std::string>();
    }
  }
  return kReaderFailed;
}

NativeSnapshot checked_snapshot(const std::string& output) {
  const Json document = Json::parse(output, nullptr, false);
  if (!document.is_object()) fail(kInvalidSnapshot);
  const auto schema = document.find("schema");
  const auto migrated = document.find("migrated");
  // Each member is tested for presence and type before its value is used. `migrated` must be there
  // and be false; leaving it out is refused just like true.
  if (schema == document.end() || !schema->is_number_integer() || *schema != NATIVE_SNAPSHOT_SCHEMA ||
      migrated == document.end() || !migrated->is_boolean() || migrated->get<bool>()) {
    fail(kInvalidSnapshot);
  }
  try {
    return native_snapshot_from_json(document);
  } catch (const AppError&) {
    fail(kInvalidSnapshot);
  }
}

// Tries a real open, so the answer is the system's own at that moment. O_CLOEXEC keeps the
// descriptor out of a process that another thread may start meanwhile.
bool can_open_file_for_reading(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

NativePlatform real_native_platform(ProcessRunner& runner) {
  // The values follow the order of NativePlatform's members. The runner is held by pointer and not
  // owned, so it must outlive every object that uses this platform. The reader is this same
  // executable, started again with other arguments.
  return {&runner,
          expand_home("~"),
          current_executable_path(),
          fs::temp_directory_path(),
          [] { return std::chrono::steady_clock::now(); },
          can_open_file_for_reading};
}

OutlookNative::OutlookNative(NativePlatform platform) : platform_(std::move(platform)) {}

fs::path OutlookNative::app_path() const {
  for (const fs::path& candidate :
       {fs::path(outlook::kSystemApplicationPath), platform_.home / outlook::kUserApplicationPath}) {
    // With an error code, a path that is missing or cannot be examined counts as no directory
    // instead of throwing, and the next candidate is tried.
    std::error_code error;
    if (fs::is_directory(candidate, error)) return candidate;
  }
  fail(kNotInstalled);
}

NativeSnapshot OutlookNative::snapshot(const std::optional<NativeWindow>& window) const {
  const fs::path app = app_path();
  const ProcessResult running = run_or_fail(
      *platform_.runner,
      {mac_tool_path(MacTool::pgrep), {"-x", std::string(outlook::kApplicationName)}, {}, kProcessCheckLimit});
  // pgrep -x matches the whole process name and exits 0 only on a match; its own errors are
  // therefore also reported as Outlook not running.
  if (running.exit_status != 0) fail(kNotRunning);
  const fs::path store = platform_.home / outlook::kProfileFolder / outlook::kStoreFileName;
  std::error_code error;
  if (!fs::is_regular_file(store, error)) fail(kStoreMissing);

  std::lock_guard lock(snapshot_lock());
  // Declared after the lock, so it is destroyed first: the folder is gone before the next caller
  // can start its clone.
  const SnapshotFolder folder(platform_.temp_root);
  // Asked before cloning, so a refusal gets the sentence with the remedy. The clone's error output
  // is checked for the same refusal below.
  if (!platform_.can_open_for_reading(store)) fail(kPrivacyRefusal);
  ProcessResult clone;
  try {
    clone = clone_file(*platform_.runner, store, folder.path() / outlook::kStoreFileName, kCloneLimit);
  } catch (const AppError& error) {
    fail(kCloneFailed + std::string(error.what()));
  }
  if (clone.exit_status != 0) {
    if (is_privacy_refusal(clone.standard_error)) fail(kPrivacyRefusal);
    fail(kCloneFailed + std::string(trim(clone.standard_error)));
  }

  // One zone serves both the reader's --timezone and the window's texts, so the two cannot
  // disagree within a read.
  const std::string zone = local_iana_timezone();
  // DYLD_FRAMEWORK_PATH lets the dynamic loader find frameworks in Outlook's own bundle.
  // canonical() resolves symbolic links, such as /var to /private/var on macOS, and throws for a
  // path that does not exist, so the folder must already have been made.
  ProcessRequest reader{platform_.reader_executable.string(),
                        {"--native-reader", "--snapshot", folder.path().string(), "--app",
                         app.string(), "--timezone", zone},
                        {{"DYLD_FRAMEWORK_PATH", (app / outlook::kFrameworksFolder).string()},
                         {NATIVE_SNAPSHOT_VARIABLE, fs::canonical(folder.path()).string()}},
                        kReaderLimit};
  if (window) {
    reader.arguments.insert(reader.arguments.end(),
                            {"--start", format_iso_in_zone(window->start, zone), "--end",
                             format_iso_in_zone(window->end, zone)});
  }
  const ProcessResult result = run_or_fail(*platform_.runner, reader);
  if (result.exit_status != 0) fail(reader_failure_text(result.standard_output));
  return checked_snapshot(result.standard_output);
}

std::vector<NativeCalendar> OutlookNative::list_calendars() {
  const auto now = platform_.monotonic_now();
  {
    // The block ends the lock before the snapshot starts, so callers that can use the kept list do
    // not wait for a read.
    std::lock_guard lock(cache_mutex_);
    if (cached_calendars_ && now - cached_at_ < kCalendarListLifetime) return *cached_calendars_;
  }
  // The list is as old as the clone it was read from.
  std::vector<NativeCalendar> calendars = snapshot().calendars;
  std::lock_guard lock(cache_mutex_);
  cached_calendars_ = calendars;
  // `now` was taken before the read. If the read took 10 seconds, the list is reused for less than
  // 5 more. A read that throws does not get here and leaves the earlier list and time unchanged.
  cached_at_ = now;
  return calendars;
}

NativeSelection OutlookNative::get_snapshot(std::int64_t calendar_id, Instant start, Instant end) const {
  NativeSnapshot read = snapshot(NativeWindow{start, end});
  // Points into `read.calendars`, which must stay unchanged until the calendar has been copied
  // into the selection.
  const NativeCalendar* selected = nullptr;
  for (const NativeCalendar& calendar : read.calendars) {
    if (calendar.id != calendar_id) continue;
    if (selected) fail(kCalendarMissing);  // an id that two calendars share selects neither
    selected = &calendar;
  }
  if (!selected) fail(kCalendarMissing);
  // The calendar's own error comes before the range check, so the user sees that cause first.
  if (selected->error) fail(*selected->error);
  if (!selected->range_cached) {
    fail("Outlook has not downloaded the full requested range. Available cache: " + selected->cache_start +
         " to " + selected->cache_end + ". Google events are preserved.");
  }
  NativeSelection selection;
  selection.calendar = *selected;
  for (OutlookEvent& event : read.events) {
    // An event without a calendar id compares unequal to every number and is left out.
    if (event.calendar_id == calendar_id) selection.events.push_back(std::move(event));
  }
  return selection;
}

}  // namespace tavrin
