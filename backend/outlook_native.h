// outlook_native: the parent side of a New Outlook read. It finds Outlook, checks that it runs and
// that its store exists, clones the store into a fresh private snapshot folder, runs the reader
// process (native_reader) on the clone, checks the document it prints and hands calendars and
// events on; the calendar list is kept for 15 seconds. Outlook, its store and Google are never
// written here.
//
// One snapshot, in order:
//   application found → Outlook running → store present          (no lock taken, nothing made)
//   → snapshot lock taken → snapshot folder made
//       → store readable → store cloned → reader run → document checked
//   → snapshot folder removed → snapshot lock released          (on every path, also failures)
//
// The snapshot lock is one for the whole backend: at most one clone and one reader process exist
// at a time, and further callers wait for it without a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "native_snapshot.h"
#include "outlook_event.h"
#include "platform/process_runner.h"
#include "util/iso_time.h"

namespace tavrin {

struct NativeWindow {
  Instant start;
  Instant end;
};

// One calendar of a read, for a sync or a refresh.
struct NativeSelection {
  std::vector<OutlookEvent> events;  // the calendar's events in the window
  NativeCalendar calendar;
  bool complete = true;
  // An event missing from a read is never taken as deleted: only explicit cancellations delete.
  bool allow_absence_deletes = false;
};

// What a snapshot takes from the machine. Only main picks the real ones; tests inject refusals,
// failing clones and a clock of their own.
struct NativePlatform {
  ProcessRunner* runner = nullptr;            // pgrep, the clone and the reader process
  std::filesystem::path home;                 // the user's home folder
  std::filesystem::path reader_executable;    // tavrin-backend itself
  std::filesystem::path temp_root;            // where snapshot folders are made
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  // False when the system refuses to open the file for reading.
  std::function<bool(const std::filesystem::path&)> can_open_for_reading;
};

// The real platform over `runner`: HOME, this executable, the system's temporary folder, the
// steady clock, open(2).
NativePlatform real_native_platform(ProcessRunner& runner);

// Every failure throws AppError (503) with a sentence written for the user. Safe to use from
// several threads at once.
class OutlookNative {
 public:
  explicit OutlookNative(NativePlatform platform);
  OutlookNative(const OutlookNative&) = delete;
  OutlookNative& operator=(const OutlookNative&) = delete;

  // One read of the store, with events when a window is given.
  NativeSnapshot snapshot(const std::optional<NativeWindow>& window = std::nullopt) const;

  // The calendars of a read without window; a list taken less than 15 seconds ago is reused.
  std::vector<NativeCalendar> list_calendars();

  // The calendar `calendar_id` and its events between `start` and `end`; fails when the calendar
  // is missing, has an error, or Outlook does not hold the whole window.
  NativeSelection get_snapshot(std::int64_t calendar_id, Instant start, Instant end) const;

  // The Outlook application bundle: the system one, else the user's.
  std::filesystem::path app_path() const;

 private:
  NativePlatform platform_;

  std::mutex cache_mutex_;  // guards the two members below; never held during a snapshot
  std::optional<std::vector<NativeCalendar>> cached_calendars_;
  std::chrono::steady_clock::time_point cached_at_;
};

}  // namespace tavrin
