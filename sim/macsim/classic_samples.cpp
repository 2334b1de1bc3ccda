/*
 * Builds three sample calendars whose events are placed by day offsets from a given `today`, so
 * their dates move with that day. SampleCalendar creates each event with shared defaults and hands
 * back a reference, through which the builder functions set what differs. A series with a changed
 * occurrence is filled in first and then copied as the master for it. take() finally copies the
 * events out in the order they were added.
 */
#include "classic_samples.h"

#include <algorithm>
#include <cstdio>
#include <deque>

#include <date/tz.h>

namespace macsim {
namespace {

using namespace std::chrono;

// Indexed by weekday::c_encoding(), which counts from Sunday as 0, so the order must stay: Tuesday
// is 2 and gives "TU".
constexpr const char* kWeekdayCodes[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

// Pads month and day to two digits, as iCalendar dates need a fixed width: 7 March 2025 becomes
// "20250307".
std::string compact_date(local_days day) {
  const year_month_day date{day};
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

class SampleCalendar {
 public:
  SampleCalendar(local_days today, std::string zone) : today_(today), zone_(std::move(zone)) {}

  // A timed event on `day_offset` days from today.
  ClassicEvent& add(std::int64_t id, const char* subject, int day_offset, minutes start,
                    minutes duration) {
    ClassicEvent event;
    event.id = id;
    event.subject = subject;
    event.start = today_ + days{day_offset} + start;
    event.end = event.start + duration;
    event.organizer = "Ann Example";
    event.organizer_email = "ann@example.com";
    // The id spreads the modification times over the hour: id 130 gives 130 % 60 = 10, so 10:10
    // twenty days before today.
    event.modified = today_ - days{20} + 10h + minutes{id % 60};
    // The id is the part that varies, so events added under different ids get different UIDs.
    event.uid = "040000008200E00074C5B7101A82E00800000000" + std::to_string(id) + "A1B2C3D4";
    event.timezone = zone_;
    events_.push_back(std::move(event));
    return events_.back();
  }

  // The end is exclusive: offset 3 with a count of 1 runs from midnight of day 3 to midnight of
  // day 4.
  ClassicEvent& add_all_day(std::int64_t id, const char* subject, int day_offset, int day_count) {
    ClassicEvent& event = add(id, subject, day_offset, 0min, days{day_count});
    event.all_day = true;
    event.free_busy = "free";
    return event;
  }

  // A changed occurrence of `master`: the instance that would start `occurrence_offset` days
  // from today, moved by `shift`.
  ClassicEvent& change_occurrence(const ClassicEvent& master, std::int64_t id, int occurrence_offset,
                                  minutes shift, const char* subject) {
    // The copy keeps the master's UID, which ties the occurrence to its series, along with the
    // time zone, attendees and whatever else was set by then. The new id does not change the UID.
    ClassicEvent event = master;
    event.id = id;
    event.subject = subject;
    event.rrule.reset();
    event.is_recurring = false;
    event.is_occurrence = true;
    // The recurrence id names the original slot, so it takes the master's time of day and ignores
    // `shift`. For the 09:15 stand-up with offset 1 and a shift of 45 minutes it is tomorrow
    // 09:15, while the event itself runs from 10:00 to 10:15.
    event.recurrence_id = today_ + days{occurrence_offset} + (master.start - floor<days>(master.start));
    event.start = *event.recurrence_id + shift;
    event.end = event.start + (master.end - master.start);
    event.modified = today_ - days{1} + 16h;
    events_.push_back(std::move(event));
    return events_.back();
  }

  // A series whose times are `start` past midnight in `zone`, `day_offset` days from today
  // there, with Outlook's name `tzid` for that zone: the Mac sees them in its own zone.
  ClassicEvent& add_foreign_series(std::int64_t id, const char* subject, int day_offset,
                                   minutes start, minutes duration, const char* tzid,
                                   const char* zone) {
    ClassicEvent& event = add(id, subject, day_offset, start, duration);
    // add() stored the wall time as if it were local here, so it is now read as a time in `zone`.
    // The library has its own local time type, hence the detour through the count since the epoch.
    // `earliest` picks the first of two instants when the clocks go back, where to_sys() would
    // otherwise throw.
    const auto instant = date::locate_zone(zone)->to_sys(
        date::local_seconds{event.start.time_since_epoch()}, date::choose::earliest);
    // With Europe/Berlin as the calendar's zone, 15:00 in London becomes 16:00 here.
    event.start = LocalTime{date::locate_zone(zone_)->to_local(instant).time_since_epoch()};
    // add() computed the end from the unconverted start, so it has to be set again.
    event.end = event.start + duration;
    event.timezone = tzid;
    event.zone = zone;
    event.is_recurring = true;
    return event;
  }

  std::vector<ClassicEvent> take() { return {events_.begin(), events_.end()}; }

 private:
  local_days today_;
  std::string zone_;
  std::deque<ClassicEvent> events_;  // a deque keeps the references add() hands out valid
};

std::vector<ClassicEvent> work_events(local_days today, const std::string& zone) {
  SampleCalendar calendar(today, zone);

  ClassicEvent& kickoff = calendar.add(101, "Project kickoff", 1, 9h, 60min);
  kickoff.location = "Room 4.2";
  kickoff.has_reminder = true;
  kickoff.reminder_minutes = 15;
  kickoff.category = "Work";
  // The names hold commas, a semicolon and a colon, which iCalendar allows in a parameter value
  // only inside quotes.
  kickoff.attendees = {{"Ann Example", "ann@example.com", "CHAIR", "ACCEPTED"},
                       {"Doe, Jane", "jane.doe@example.com", "REQ-PARTICIPANT", "NEEDS-ACTION"},
                       {"Lee; Sam (Facilities: Berlin)", "sam.lee@example.com", "OPT-PARTICIPANT",
                        "TENTATIVE"}};

  ClassicEvent& holiday = calendar.add_all_day(102, "Company holiday", 3, 1);
  // add() gives every event an organizer, so an event without one has to clear both fields.
  holiday.organizer.reset();
  holiday.organizer_email.reset();

  ClassicEvent& doctor = calendar.add(103, "Doctor's appointment", 2, 14h + 30min, 30min);
  doctor.location = "Clinic, 2nd floor";
  doctor.is_private = true;
  doctor.has_reminder = true;
  doctor.reminder_minutes = 60;

  calendar.add(104, "Focus time", 0, 13h, 120min).free_busy = "tentative";

  ClassicEvent& review = calendar.add(105, "Budget review with a subject long enough to be folded",
                                      -2, 11h, 90min);
  review.location = "Board room";
  review.attendees = {{"Ann Example", "ann@example.com", "CHAIR", "ACCEPTED"},
                      {"O'Brien, Pat", "pat.obrien@example.com", "REQ-PARTICIPANT", "DECLINED"},
                      {"", "no.name@example.com", "OPT-PARTICIPANT", "ACCEPTED"},
                      {"Meeting Room 4.2", "room42@example.com", "NON-PARTICIPANT", "ACCEPTED"}};

  // The daily and weekly series have no instance 7 days back, where the default window starts:
  // a test that syncs twice at that time of day would see it leave the window in between.
  // UNTIL without "Z", as Outlook writes it: the series' own wall time. One morning is deleted.
  ClassicEvent& standup = calendar.add(110, "Daily stand-up", -6, 9h + 15min, 15min);
  standup.is_recurring = true;
  // UNTIL is inclusive and its time equals the start time, so the instance on the last day still
  // belongs to the series. A change of the 09:15 start must be made here and in the exdate too.
  standup.rrule = "FREQ=DAILY;UNTIL=" + compact_date(today + days{30}) + "T091500";
  standup.exdates = {today + days{3} + 9h + 15min};
  // Taken once the series is complete, because fields set on `standup` afterwards would not reach
  // the changed occurrence.
  const ClassicEvent standup_master = standup;
  calendar.change_occurrence(standup_master, 111, 1, 45min, "Daily stand-up (moved)");

  const local_days weekly_start = today - days{20};
  ClassicEvent& sync = calendar.add(120, "Team sync", -20, 14h, 45min);
  sync.is_recurring = true;
  sync.location = "Teams";
  // The weekday comes from the start date, so the first event is itself an instance of the rule.
  // If today is a Wednesday, 20 days back is a Thursday and the rule says "TH".
  sync.rrule = std::string("FREQ=WEEKLY;BYDAY=") + kWeekdayCodes[weekday{weekly_start}.c_encoding()];
  sync.attendees = {{"Doe, Jane", "jane.doe@example.com", "REQ-PARTICIPANT", "ACCEPTED"}};
  const ClassicEvent sync_master = sync;
  // Offset 8 is a real instance, four weeks after the start at -20. It moves from 14:00 on day 8
  // to 15:00 on day 9.
  calendar.change_occurrence(sync_master, 121, 8, days{1} + 60min, "Team sync (moved a day on)")
      .location = "Room 1";

  // On a day every month has, two months back; the third report is moved.
  const year_month_day two_months_back{today - days{60}};
  // For 31 March 2025, 60 days back is 30 January, which is capped to 28 January.
  const year_month_day monthly_start = two_months_back.year() / two_months_back.month() /
                                       std::min(two_months_back.day(), day{28});
  // Converts a calendar date to the day offset add() expects, negative for dates before today.
  const auto offset_of = [today](year_month_day date) {
    return static_cast<int>((local_days{date} - today).count());
  };
  ClassicEvent& report = calendar.add(130, "Monthly report", offset_of(monthly_start), 16h, 30min);
  report.is_recurring = true;
  report.rrule = "FREQ=MONTHLY;BYMONTHDAY=" +
                 std::to_string(static_cast<unsigned>(monthly_start.day()));
  const ClassicEvent report_master = report;
  // Adding months keeps the day number, and the cap at 28 makes the result a valid date in
  // February as well. The shift moves the report from 16:00 to 14:00.
  calendar.change_occurrence(report_master, 131, offset_of(monthly_start + months{2}), -120min,
                             "Monthly report (early)");

  // "The second Tuesday" as Outlook writes it, an ordinal BYDAY and the same BYSETPOS.
  const year_month_day steering_start{local_days{year_month_weekday{
      two_months_back.year() / two_months_back.month() / Tuesday[2]}}};
  // The start is the second Tuesday of its month, such as 14 January 2025, so it satisfies the
  // rule below.
  ClassicEvent& steering =
      calendar.add(140, "Steering committee", offset_of(steering_start), 10h, 60min);
  steering.is_recurring = true;
  steering.rrule = "FREQ=MONTHLY;BYDAY=2TU;BYSETPOS=2";

  // Must use the same 10 days as the offset passed below, or the rule's weekday would not match
  // the series' start.
  const weekday call_day{today - days{10}};
  calendar.add_foreign_series(150, "Call with the London office", -10, 15h, 30min,
                              "GMT Standard Time", "Europe/London")
      .rrule = std::string("FREQ=WEEKLY;BYDAY=") + kWeekdayCodes[call_day.c_encoding()];
  return calendar.take();
}

std::vector<ClassicEvent> birthday_events(local_days today, const std::string& zone) {
  SampleCalendar calendar(today, zone);
  ClassicEvent& birthday = calendar.add_all_day(201, "Birthday: Jane", 5, 1);
  birthday.is_recurring = true;
  birthday.rrule = "FREQ=YEARLY";
  birthday.organizer.reset();
  birthday.organizer_email.reset();
  ClassicEvent& unreadable = calendar.add(202, "Imported without iCalendar data", 4, 18h, 60min);
  unreadable.icalendar_readable = false;
  return calendar.take();
}

}  // namespace

// The second calendar has no address and the third no events, so readers meet both cases.
ClassicOutlook sample_classic_outlook(local_days today, const std::string& zone) {
  ClassicOutlook outlook;
  outlook.calendars.push_back({1, "Calendar", "ann@example.com", work_events(today, zone)});
  outlook.calendars.push_back({2, "Birthdays", std::nullopt, birthday_events(today, zone)});
  outlook.calendars.push_back({3, "Holidays", "ann@example.com", {}});
  return outlook;
}

}  // namespace macsim
