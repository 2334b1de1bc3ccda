/*
 * Builds a repeatable mix of single events and daily series in the Outlook model and returns it in
 * the model's classic form. Everything about an event follows from its index through remainders,
 * so equal arguments on the same day give the same subjects, times and attendees. The series are
 * made first and the singles fill up the requested count. A second function edits some singles of
 * such a list.
 */
#include "bench_calendar.h"

#include <algorithm>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "support/outlook_model.h"

namespace tavrin::bench {
namespace {

using namespace std::chrono_literals;

// Every event lies on one of these days relative to today, so that it is inside the window
// whatever the time of day the run starts at.
constexpr int FIRST_DAY = -(DAYS_BACK - 1);
// 7 + 30 - 2 = 35 days, from 6 days before today to 28 days after it.
constexpr int DAY_COUNT = DAYS_BACK + DAYS_AHEAD - 2;
// About a sixth of the events are occurrences of daily series.
constexpr int SERIES_SHARE = 6;

// The remainders mix the kinds of event. Index 10, for example, falls on the eleventh day at 08:30
// (hour 8 + 0, minute 2 * 15), lasts 60 minutes and has attendees, but no location.
test::ModelEvent single_event(test::OutlookModel& model, int index, date::local_days first_day) {
  test::ModelEvent event;
  event.serial = model.next_serial();
  event.modified = model.next_modified();
  event.subject = "Meeting " + std::to_string(index);
  event.location = index % 3 == 0 ? "Room " + std::to_string(index % 40) : "";
  const date::local_days day = first_day + date::days(index % DAY_COUNT);
  if (index % 15 == 0) {
    event.all_day = true;
    event.start = date::local_seconds(day);
    event.length = 24h;
  } else {
    // The latest start is 17:45 and the longest event takes 90 minutes, so a timed event ends on
    // the day it starts.
    event.start = day + std::chrono::hours(8 + index % 10) + std::chrono::minutes(index % 4 * 15);
    event.length = std::chrono::minutes(30 + index % 3 * 30);
  }
  event.is_private = index % 7 == 0;
  if (index % 10 == 0) {
    event.attendees = {{"Ada Example", "ada@example.com", false},
                       {"Bo Example", "bo@example.com", true}};
  }
  return event;
}

// A daily series over every day of the window, two of its occurrences moved and retitled.
test::ModelEvent daily_series(test::OutlookModel& model, int index, date::local_days first_day) {
  test::ModelEvent series;
  series.serial = model.next_serial();
  series.modified = model.next_modified();
  series.subject = "Stand-up " + std::to_string(index);
  series.start = first_day + std::chrono::hours(7 + index % 12);
  series.length = 15min;
  series.count = DAY_COUNT;
  // Occurrences 3 and 17, as 35 / 2 rounds down; both lie within the series' count.
  for (const int occurrence : {3, DAY_COUNT / 2}) {
    series.changes[occurrence] = {30min, series.subject + " (moved)", false, model.next_modified()};
  }
  return series;
}

}  // namespace

std::vector<nlohmann::json> bench_calendar_events(int event_count, date::local_seconds now) {
  test::OutlookModel model(*date::current_zone());
  const date::local_days first_day = date::floor<date::days>(now) + date::days(FIRST_DAY);
  // For 2000 events: 2000 / 6 / 35 gives 9 series with 315 occurrences, leaving 1685 singles. For
  // 100 the division gives 0, so one series of 35 is made beside 65 singles.
  const int series_count = std::max(1, event_count / SERIES_SHARE / DAY_COUNT);
  for (int index = 0; index < series_count; ++index) {
    model.events.push_back(daily_series(model, index, first_day));
  }
  const int single_count = std::max(0, event_count - series_count * DAY_COUNT);
  for (int index = 0; index < single_count; ++index) {
    model.events.push_back(single_event(model, index, first_day));
  }
  return model.classic_events();
}

std::vector<nlohmann::json> with_edited_events(std::vector<nlohmann::json> events, int count,
                                               date::local_seconds when) {
  for (nlohmann::json& event : events) {
    if (count == 0) break;
    // Skipped events do not use up `count`. When there are fewer singles than that, all of them
    // are edited and no error is raised.
    if (event.value("is_recurring", false) || event.value("is_occurrence", false)) continue;
    event["subject"] = event.at("subject").get<std::string>() + " (edited)";
    event["modified"] = date::format("%FT%T", when);
    --count;
  }
  return events;
}

}  // namespace tavrin::bench
