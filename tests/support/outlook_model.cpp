/*
 * Renders one list of model events in two shapes. The classic form writes a series as a master
 * record with a recurrence rule, plus one record per changed instance; the New Outlook form
 * expands every series into separate appointments. Both begin with wall-clock times: classic
 * prints them as they are, New Outlook converts them to UTC through the model's zone, except for
 * the start and end of all-day events. The serial gives an event the same uid in both.
 */
#include "support/outlook_model.h"

#include <date/tz.h>

#include "native_reader.h"

namespace tavrin::test {
namespace {

using nlohmann::json;

constexpr const char* ACCOUNT = "model@example.com";
constexpr const char* SERVER_ID = "0a1b2c3d4e5f";

// Modification dates count minutes from here.
const date::local_seconds MODIFIED_BASE =
    date::local_days(date::year(2025) / 1 / 1) + std::chrono::hours(8);

// Prints no offset or zone, so a modification count of 90 reads 2025-01-01T09:30:00.
std::string local_text(date::local_seconds wall_time) { return date::format("%FT%T", wall_time); }

std::string uid_of(const ModelEvent& event) { return "model-" + std::to_string(event.serial); }

// Adds whole days to the wall time, not to an instant, so a 09:00 series stays at 09:00 across a
// daylight saving change. With every_days 2, index 3 falls six days after the first instance.
date::local_seconds instance_start(const ModelEvent& event, int index) {
  return event.start + date::days(index * event.every_days);
}

}  // namespace

// The pointer leads into the events vector, so adding or erasing events can invalidate it. An
// unknown serial gives null.
ModelEvent* OutlookModel::find(int serial) {
  for (ModelEvent& event : events) {
    if (event.serial == serial) return &event;
  }
  return nullptr;
}

// ---- Classic Outlook ----

json OutlookModel::classic_record(const ModelEvent& event) const {
  // For a series these are the times of its first instance. The cancelled flag is left out, since
  // this form has no place for it.
  json record = {{"id", event.serial},
                 {"subject", event.subject},
                 {"location", event.location},
                 {"start", local_text(event.start)},
                 {"end", local_text(event.start + event.length)},
                 {"all_day", event.all_day},
                 {"is_private", event.is_private},
                 {"modified", local_text(MODIFIED_BASE + std::chrono::minutes(event.modified))},
                 {"uid", uid_of(event)},
                 {"attendees", json::array()}};
  for (const ModelAttendee& attendee : event.attendees) {
    record["attendees"].push_back(
        {{"name", attendee.name},
         {"email", attendee.email},
         {"role", attendee.optional ? "OPT-PARTICIPANT" : "REQ-PARTICIPANT"},
         {"status", "NEEDS-ACTION"}});
  }
  return record;
}

std::vector<json> OutlookModel::classic_events() const {
  std::vector<json> records;
  for (const ModelEvent& event : events) {
    json record = classic_record(event);
    if (!event.is_series()) {
      records.push_back(std::move(record));
      continue;
    }
    record["is_recurring"] = true;
    // COUNT covers the changed instances too; their records replace slots of the rule and do not
    // add to it.
    record["rrule"] = "FREQ=DAILY;INTERVAL=" + std::to_string(event.every_days) +
                      ";COUNT=" + std::to_string(event.count);
    records.push_back(record);
    for (const auto& [index, change] : event.changes) {
      const date::local_seconds original = instance_start(event, index);
      // Starting from the series' own record gives the changed instance the same uid, location and
      // attendees; the lines below override only what differs.
      json changed = classic_record(event);
      // Serial 3 with index 4 becomes 100304. Indexes must stay below 100, or they run into the
      // numbers of the next serial.
      changed["id"] = 100000 + event.serial * 100 + index;
      changed["is_occurrence"] = true;
      // Names the slot being replaced, so it keeps the unshifted time: a 09:00 instance moved by
      // 30 minutes has 09:00 here and 09:30 as its start.
      changed["recurrence_id"] = local_text(original);
      changed["start"] = local_text(original + change.shift);
      changed["end"] = local_text(original + change.shift + event.length);
      changed["subject"] = change.subject;
      changed["modified"] = local_text(MODIFIED_BASE + std::chrono::minutes(change.modified));
      records.push_back(std::move(changed));
    }
  }
  return records;
}

// ---- New Outlook ----

std::string OutlookModel::utc_text(date::local_seconds wall_time) const {
  // When clocks go back, a wall time can occur twice; earliest picks the first occurrence, where a
  // conversion without a choice would throw.
  return date::format("%FT%TZ", zone_.to_sys(wall_time, date::choose::earliest));
}

json OutlookModel::appointment(const ModelEvent& event, date::local_seconds start,
                               const std::string& subject, bool cancelled) const {
  json attendees = json::array();
  for (const ModelAttendee& attendee : event.attendees) {
    attendees.push_back(
        {{"email", attendee.email}, {"name", attendee.name}, {"type", attendee.optional ? 1 : 0}});
  }
  json record = {{"calendar", "cal-model"},
                 {"global_object_id", uid_of(event)},
                 {"subject", subject},
                 {"location", event.location},
                 {"all_day", event.all_day},
                 {"cancelled", cancelled},
                 {"sensitivity", event.is_private ? 2 : 0},
                 {"free_busy", 2},
                 {"attendees_preview", attendees},
                 {"attendees_count", attendees.size()},
                 {"body", {{"attendees", attendees}}}};
  if (event.all_day) {
    // Kept at UTC midnight of their dates.
    const auto day = date::floor<date::days>(start);
    record["start"] = date::format("%FT%TZ", date::sys_days(day.time_since_epoch()));
    record["end"] = date::format(
        "%FT%TZ", date::sys_days(day.time_since_epoch()) + date::floor<date::days>(event.length));
  } else {
    record["start"] = utc_text(start);
    record["end"] = utc_text(start + event.length);
  }
  return record;
}

json OutlookModel::new_outlook_store() const {
  json appointments = json::array();
  for (const ModelEvent& event : events) {
    if (!event.is_series()) {
      appointments.push_back(appointment(event, event.start, event.subject, event.cancelled));
      continue;
    }
    for (int index = 0; index < event.count; ++index) {
      const date::local_seconds original = instance_start(event, index);
      const auto change = event.changes.find(index);
      // The change's subject replaces the series' title even when it is empty, so a change that
      // only moves an instance must carry the title as well. Either flag, the series' or the
      // instance's, cancels it.
      json instance =
          change == event.changes.end()
              ? appointment(event, original, event.subject, event.cancelled)
              : appointment(event, original + change->second.shift, change->second.subject,
                            event.cancelled || change->second.cancelled);
      // Having an entry in changes is what counts: an instance gets 2 even if its entry shifts it
      // by nothing.
      instance["repeat_item_type"] = change == event.changes.end() ? 1 : 2;
      instance["original_start"] = utc_text(original);
      appointments.push_back(std::move(instance));
    }
  }
  // The cache window follows the real clock, reaching 400 days either side of today's UTC date.
  const auto today = date::floor<date::days>(std::chrono::system_clock::now());
  return {{"store_generation", 1},
          {"accounts",
           {{{"id", "acc-model"},
             {"email_address", ACCOUNT},
             {"calendars_initial_sync_done", true},
             {"errors", json::array()},
             {"cache_start", date::format("%FT%TZ", date::sys_seconds(today - date::days(400)))},
             {"cache_end", date::format("%FT%TZ", date::sys_seconds(today + date::days(400)))}}}},
          {"calendars",
           {{{"object_id", "cal-model"},
             {"account", "acc-model"},
             {"server_id", SERVER_ID},
             {"display_name", "Model"},
             {"view_state", 1},
             {"can_read", 1}}}},
          {"appointments", appointments}};
}

// Derived from the same two constants the store is written with, so the id matches the calendar
// the reader finds there.
std::int64_t OutlookModel::new_outlook_calendar_id() { return calendar_id(ACCOUNT, SERVER_ID); }

}  // namespace tavrin::test
