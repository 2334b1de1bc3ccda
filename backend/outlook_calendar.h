// The backend's one entry point to Microsoft Outlook for Mac: whether it is installed, which of
// its two clients is active, whether its calendars can be read, the calendar listing, and event
// and series reads. Classic ("legacy") Outlook is read here through AppleScript; while New Outlook
// is active, listings and event reads go to the New Outlook snapshot instead. Outlook is never
// written. Nothing is kept between calls: every call reads the preferences again and every
// classic read runs a fresh `osascript`. Safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "native_snapshot.h"
#include "outlook_event.h"
#include "util/local_time.h"

namespace tavrin {

class OutlookNative;
class ProcessRunner;

// One calendar offered to the user. Classic calendars have an id of 0 or more; New Outlook
// calendars have negative ids and carry their whole New Outlook record.
struct OutlookCalendarRecord {
  std::int64_t id = 0;
  std::string name;
  std::int64_t event_count = 0;
  std::string account;  // "" when Outlook gives no address
  std::optional<NativeCalendar> native;

  bool operator==(const OutlookCalendarRecord&) const = default;
};
OutlookCalendarRecord calendar_record(const NativeCalendar& calendar);
// The classic form {id, name, event_count, account}, or the New Outlook record as it is.
nlohmann::ordered_json to_json(const OutlookCalendarRecord& calendar);

// The answer of detect_outlook, shown by the interface as it is.
struct OutlookStatus {
  std::string mode;  // "not_installed", "new_outlook", "legacy" or "unknown"
  bool installed = false;
  bool calendar_accessible = false;  // a listing succeeded with at least one calendar
  std::int64_t calendar_count = 0;
  std::string message;
  std::optional<std::string> error;  // only when the listing failed

  bool operator==(const OutlookStatus&) const = default;
};
nlohmann::ordered_json to_json(const OutlookStatus& status);

// A status and the calendars of the listing it was made from.
struct OutlookListing {
  OutlookStatus status;
  std::vector<OutlookCalendarRecord> calendars;  // none unless the listing succeeded
};

// Which client Outlook's own preferences say is active.
enum class ActiveClient { new_outlook, legacy, unknown };

// The New Outlook side as this component needs it: the calendar list and the events of one
// calendar in a window. Failures throw AppError with a text written for the user, which passes
// through unchanged.
class NativeCalendarSource {
 public:
  virtual ~NativeCalendarSource() = default;
  virtual std::vector<OutlookCalendarRecord> list_calendars() = 0;
  virtual std::vector<OutlookEvent> read_events(std::int64_t calendar_id, LocalTime start,
                                                LocalTime end) = 0;
};

// The New Outlook snapshot as that source; window bounds are placed in the machine's time zone.
class SnapshotCalendarSource final : public NativeCalendarSource {
 public:
  explicit SnapshotCalendarSource(OutlookNative& snapshot) : snapshot_(snapshot) {}

  std::vector<OutlookCalendarRecord> list_calendars() override;
  std::vector<OutlookEvent> read_events(std::int64_t calendar_id, LocalTime start,
                                        LocalTime end) override;

 private:
  OutlookNative& snapshot_;
};

class OutlookCalendar {
 public:
  // `home` is the user's home folder, where the per-user application location lies.
  OutlookCalendar(ProcessRunner& runner, NativeCalendarSource& native, std::filesystem::path home);
  OutlookCalendar(const OutlookCalendar&) = delete;
  OutlookCalendar& operator=(const OutlookCalendar&) = delete;

  bool outlook_installed() const;
  // Starts Outlook; throws AppError when it is not installed or does not open within 15 seconds.
  void open_outlook();
  // Which client Outlook's preferences name now; never cached.
  ActiveClient running_new_outlook();
  // Throws AppError when the active client cannot be told; a sync must not run then. Returns the
  // client found active (never unknown), for the run to read with.
  ActiveClient ensure_outlook_sync_supported();
  // Never throws.
  OutlookStatus detect_outlook();
  // detect_outlook with the calendars its listing found, from one listing. Never throws.
  OutlookListing detect_outlook_with_calendars();

  std::vector<OutlookCalendarRecord> list_calendars();
  // In Outlook's order; lines Outlook cannot describe properly are left out.
  std::vector<OutlookCalendarRecord> list_legacy_calendars();

  // Events that lie in the window (overlaps_window, from `start` up to `end`), from the client that
  // owns `calendar_id` (negative ids are New Outlook's); a classic calendar while New Outlook is
  // active is refused.
  std::vector<OutlookEvent> get_events(std::int64_t calendar_id, LocalTime start,
                                       LocalTime end);
  // The same with the active client just read for this run, which saves reading it again.
  std::vector<OutlookEvent> get_events(ActiveClient client, std::int64_t calendar_id,
                                       LocalTime start, LocalTime end);
  // Classic events that lie in the window, ordered by their start text compared as plain text.
  std::vector<OutlookEvent> get_legacy_events(std::int64_t calendar_id, LocalTime start,
                                              LocalTime end);
  // The calendar's recurring series, masters and changed occurrences, whatever their dates; none
  // for New Outlook calendars, whose reads deliver instances.
  std::vector<OutlookEvent> get_recurring_series(std::int64_t calendar_id);
  std::vector<OutlookEvent> get_legacy_recurring_series(std::int64_t calendar_id);

  // What one window's read brings: get_events, and the calendar's series (get_recurring_series)
  // when they were asked for. Classic Outlook is asked one question after the other, and its
  // answer to the first is taken apart while it answers the second: `series` may still be on
  // its way, and its get() throws what that read threw.
  struct WindowEvents {
    std::vector<OutlookEvent> events;
    std::future<std::vector<OutlookEvent>> series;
  };
  // Throws what get_events throws, before the series are asked for.
  WindowEvents get_window_events(std::optional<ActiveClient> client, std::int64_t calendar_id,
                                 LocalTime start, LocalTime end, bool with_series);

 private:
  std::optional<ActiveClient> read_client_preference(std::string_view key);
  OutlookListing status_after_listing(ActiveClient client, const std::string& mode);
  std::vector<OutlookCalendarRecord> list_calendars_of(ActiveClient client);
  // The classic events script's answer for the window, not yet taken apart.
  std::string legacy_window_answer(std::int64_t calendar_id, LocalTime start, LocalTime end);
  // The script's trimmed standard output; throws "AppleScript error: ..." on a non-zero exit.
  std::string run_applescript(std::string_view script, const std::vector<std::string>& arguments);

  ProcessRunner& runner_;
  NativeCalendarSource& native_;
  const std::filesystem::path home_;
};

}  // namespace tavrin
