// A small model of one Outlook calendar for randomised tests of the sync: single events and
// series (with instances moved, retitled or cancelled), rendered as classic Outlook's calendar in
// macsim's state or as New Outlook's store for the reader process, in local wall time of one zone.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <date/date.h>
#include <nlohmann/json.hpp>

namespace date {
class time_zone;
}

namespace tavrin::test {

struct ModelAttendee {
  std::string name;
  std::string email;
  bool optional = false;
};

// One instance of a series that differs from the series.
struct ModelInstanceChange {
  std::chrono::minutes shift{0};
  std::string subject;
  bool cancelled = false;  // New Outlook only
  int modified = 0;        // classic Outlook's modification date of the changed instance
};

struct ModelEvent {
  int serial = 0;  // the model's identity of the event; also its classic scripting id
  std::string subject;
  std::string location;
  date::local_seconds start;  // a series' first instance; a midnight for all-day events
  std::chrono::minutes length{60};
  bool all_day = false;  // `length` is then whole days
  bool is_private = false;
  bool cancelled = false;  // New Outlook only; classic Outlook has no cancelled events
  int modified = 0;        // classic Outlook's modification date, in model minutes
  std::vector<ModelAttendee> attendees;
  int count = 0;  // instances of a series; 0 for a single event
  int every_days = 1;
  std::map<int, ModelInstanceChange> changes;  // by instance index

  bool is_series() const { return count > 0; }
};

class OutlookModel {
 public:
  explicit OutlookModel(const date::time_zone& zone) : zone_(zone) {}

  std::vector<ModelEvent> events;

  // A fresh modification date: every change of a classic event must give it a new one.
  int next_modified() { return ++modification_clock_; }
  int next_serial() { return ++serial_clock_; }
  ModelEvent* find(int serial);

  // The calendar's events in macsim's form (sim/macsim/README.md): a series is its master with a
  // daily rule and one record per changed instance.
  std::vector<nlohmann::json> classic_events() const;

  // New Outlook's store (sim/hxcore/README.md) with one account and one calendar holding the
  // events, every instance of a series stored on its own.
  nlohmann::json new_outlook_store() const;
  // The id the reader gives that calendar.
  static std::int64_t new_outlook_calendar_id();

 private:
  nlohmann::json classic_record(const ModelEvent& event) const;
  nlohmann::json appointment(const ModelEvent& event, date::local_seconds start,
                             const std::string& subject, bool cancelled) const;
  std::string utc_text(date::local_seconds wall_time) const;

  const date::time_zone& zone_;
  int modification_clock_ = 0;
  int serial_clock_ = 0;
};

}  // namespace tavrin::test
