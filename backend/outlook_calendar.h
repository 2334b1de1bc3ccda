// The backend's one entry point to Microsoft Outlook for Mac: whether it is installed, which of
// its two clients is active, whether its calendars can be read, the calendar listing, and event
// and series reads. Classic ("legacy") Outlook is read here through AppleScript; while New Outlook
// is active, listings and event reads go to the New Outlook snapshot instead. Outlook is never
// written. Every call reads the preferences again and every classic script runs in a fresh
// `osascript`; classic event reads fetch only the rows that changed since they were kept
// (classic_reader). Safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "classic_reader.h"
#include "native_snapshot.h"
#include "outlook_event.h"
#include "util/local_time.h"

namespace tavrin {

class OutlookNative;
class OutlookRowStore;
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
  // `classic_rows` keeps classic event rows between reads; without it every read fetches every
  // row. `clock` (the system clock by default) times the reader's full reads.
  OutlookCalendar(ProcessRunner& runner, NativeCalendarSource& native, std::filesystem::path home,
                  OutlookRowStore* classic_rows = nullptr, ClassicReader::Clock clock = {});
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

  // What one window's read brings: get_events, and with `with_series` the calendar's recurring
  // series (masters and changed occurrences, whatever their dates, in Outlook's order). New
  // Outlook calendars have none: their reads deliver instances. Classic Outlook is asked once for
  // both.
  struct WindowEvents {
    std::vector<OutlookEvent> events;
    std::vector<OutlookEvent> series;
  };
  WindowEvents get_window_events(std::optional<ActiveClient> client, std::int64_t calendar_id,
                                 LocalTime start, LocalTime end, bool with_series);

 private:
  std::optional<ActiveClient> read_client_preference(std::string_view key);
  OutlookListing status_after_listing(ActiveClient client, const std::string& mode);
  std::vector<OutlookCalendarRecord> list_calendars_of(ActiveClient client);

  ProcessRunner& runner_;
  NativeCalendarSource& native_;
  const std::filesystem::path home_;
  ClassicReader classic_;
};

}  // namespace tavrin
