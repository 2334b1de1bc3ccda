// Classic Outlook's answers taken apart: the rows its scripts write (classic_scripts), read into
// calendar records, event records and the inventory of a calendar. A raw row is the text of one
// row as the answer carries it, escapes kept and without its end mark: the form the row cache
// stores, so that a cached row and a fetched one go through the same parser. An answer that is not
// in the scripts' form is refused with an AppError; guessing where a text ends could give one
// event another's data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "outlook_calendar.h"
#include "outlook_event.h"

namespace tavrin::classic_rows {

// In Outlook's order; rows of calendars Outlook cannot describe properly are left out.
std::vector<OutlookCalendarRecord> parse_calendar_listing(std::string_view answer);

// The raw rows of an answer, in order, pointing into it.
std::vector<std::string_view> split_rows(std::string_view answer);

// Every event row of an answer, in its order.
std::vector<OutlookEvent> parse_event_rows(std::string_view answer);
// One raw event row; `row_number` (from 1) names it in a refusal.
OutlookEvent parse_event_row(std::string_view row, std::size_t row_number = 1);

// What tells a raw event row apart from another version of it without reading it whole.
struct EventRowKey {
  std::string id;        // the id as text
  std::string modified;  // the modification date text
};
EventRowKey event_row_key(std::string_view row, std::size_t row_number = 1);

// A fetched row read once for both: its key, to check it against the inventory and keep it, and
// its event.
struct KeyedEvent {
  EventRowKey key;
  OutlookEvent event;
};
KeyedEvent parse_keyed_event_row(std::string_view row, std::size_t row_number = 1);

// The inventory script's answer. Lists of ids and their dates are as Outlook gave them: of equal
// length unless the calendar changed between the two Apple events that read them.
struct Inventory {
  std::vector<std::string> calendar_ids;  // in element order: an id's index is its position + 1
  std::vector<std::string> window_ids;
  std::vector<std::string> window_dates;
  std::vector<std::string> series_ids;
  std::vector<std::string> series_dates;
};
Inventory parse_inventory(std::string_view answer);

}  // namespace tavrin::classic_rows
