#include "classic_rows.h"

#include <optional>
#include <utility>

#include "ical_fragments.h"
#include "util/app_error.h"
#include "util/strings.h"

namespace tavrin::classic_rows {
namespace {

// How the scripts carry Outlook's texts whole, whatever they hold: fields are separated by the
// unit separator (U+001F) and every row ends with the record separator (U+001E). Inside a text,
// each of those two marks and the escape mark itself (data link escape, U+0010) is written as the
// escape mark followed by the mark's caret letter ("_", "^", "P"), so a raw mark in an answer is
// always structure. Control characters are used because each is a character of its own for
// AppleScript, which finds and counts text by composed character sequences: a mark can never be
// merged into a neighbouring character and missed, whatever text surrounds it.
constexpr char kFieldMark = '\x1f';
constexpr char kRowMark = '\x1e';
constexpr char kEscapeMark = '\x10';
constexpr std::size_t kListingFieldCount = 4;
constexpr std::size_t kEventFieldCount = 16;
constexpr std::size_t kEventIdField = 0;
constexpr std::size_t kEventModifiedField = 12;
constexpr std::size_t kInventoryRowCount = 5;

AppError malformed_answer(const std::string& reason) {
  return AppError::unavailable("Outlook's answer could not be read (" + reason + ").");
}

// One row's fields with their escapes undone, into `fields` (reused from row to row).
void read_fields(std::string_view row, std::size_t row_number, std::vector<std::string>& fields) {
  fields.assign(1, std::string());
  for (std::size_t i = 0; i < row.size(); ++i) {
    const char c = row[i];
    if (c == kFieldMark) {
      fields.emplace_back();
    } else if (c != kEscapeMark) {
      fields.back().push_back(c);
    } else if (i + 1 < row.size() && row[i + 1] == 'P') {
      fields.back().push_back(kEscapeMark);
      ++i;
    } else if (i + 1 < row.size() && row[i + 1] == '_') {
      fields.back().push_back(kFieldMark);
      ++i;
    } else if (i + 1 < row.size() && row[i + 1] == '^') {
      fields.back().push_back(kRowMark);
      ++i;
    } else {
      throw malformed_answer("row " + std::to_string(row_number) + " holds an unknown escape");
    }
  }
}

void read_fields(std::string_view row, std::size_t row_number, std::size_t field_count,
                 std::vector<std::string>& fields) {
  read_fields(row, row_number, fields);
  if (fields.size() != field_count) {
    throw malformed_answer("row " + std::to_string(row_number) + " has " +
                           std::to_string(fields.size()) + " fields instead of " +
                           std::to_string(field_count));
  }
}

// Hands each raw row of an answer, with its number from 1, to `take`.
template <typename Take>
void for_each_raw_row(std::string_view answer, Take take) {
  for (std::size_t row_number = 1; !answer.empty(); ++row_number) {
    const std::size_t end = answer.find(kRowMark);
    if (end == std::string_view::npos) throw malformed_answer("its last row is cut short");
    take(answer.substr(0, end), row_number);
    answer.remove_prefix(end + 1);
  }
}

bool applescript_true(std::string_view text) { return equals_ignoring_case(text, "true"); }

// Fields: id, name, event count, account address.
std::optional<OutlookCalendarRecord> parse_listing_row(std::vector<std::string>& fields) {
  const std::optional<std::int64_t> id = parse_integer(fields[0]);
  if (!id) return std::nullopt;
  // A calendar Outlook cannot name is not one the user could pick.
  if (fields[1] == "missing value" || trim(fields[1]).empty()) return std::nullopt;
  const std::optional<std::int64_t> event_count = parse_integer(fields[2]);
  if (!event_count) {
    throw AppError::unavailable("Outlook listed the calendar \"" + fields[1] +
                                "\" with an unreadable event count.");
  }
  OutlookCalendarRecord calendar;
  calendar.id = *id;
  calendar.name = std::move(fields[1]);
  calendar.event_count = *event_count;
  calendar.account = std::string(trim(fields[3]));
  return calendar;
}

// Texts are kept as Outlook gave them, blanks included: they are copied verbatim.
OutlookEvent event_from_fields(std::vector<std::string>& fields) {
  OutlookEvent event;
  if (const auto number = parse_integer(fields[0])) {
    event.id = *number;
  } else {
    event.id = std::move(fields[0]);
  }
  event.subject = std::move(fields[1]);
  event.location = std::move(fields[2]);
  event.start_time = std::move(fields[3]);
  event.end_time = std::move(fields[4]);
  event.organizer = std::move(fields[5]);
  event.free_busy = std::move(fields[6]);
  event.is_private = applescript_true(fields[7]);
  event.all_day = applescript_true(fields[8]);
  event.has_reminder = applescript_true(fields[9]);
  event.reminder_minutes = parse_integer(fields[10]).value_or(0);
  event.category = std::move(fields[11]);
  event.modified = std::move(fields[12]);
  event.is_recurring = applescript_true(fields[13]);
  event.is_occurrence = applescript_true(fields[14]);

  IcalFacts ical = read_ical_facts(fields[15]);
  event.attendees = std::move(ical.attendees);
  event.rrule.emplace(std::move(ical.rrule));
  event.ical_uid.emplace(std::move(ical.uid));
  event.ical_dtstart.emplace(std::move(ical.start.value));
  event.timezone.emplace(std::move(ical.start.timezone));
  event.recurrence_id.emplace(std::move(ical.recurrence_id));
  event.exdates = std::move(ical.exdates);
  return event;
}

// A list row: its fields, except that one empty field is the empty list.
std::vector<std::string> list_items(std::string_view row, std::size_t row_number) {
  std::vector<std::string> items;
  read_fields(row, row_number, items);
  if (items.size() == 1 && items[0].empty()) items.clear();
  return items;
}

}  // namespace

std::vector<OutlookCalendarRecord> parse_calendar_listing(std::string_view answer) {
  std::vector<OutlookCalendarRecord> calendars;
  std::vector<std::string> fields;
  for_each_raw_row(answer, [&](std::string_view row, std::size_t row_number) {
    read_fields(row, row_number, kListingFieldCount, fields);
    if (auto calendar = parse_listing_row(fields)) calendars.push_back(std::move(*calendar));
  });
  return calendars;
}

std::vector<std::string_view> split_rows(std::string_view answer) {
  std::vector<std::string_view> rows;
  for_each_raw_row(answer, [&rows](std::string_view row, std::size_t) { rows.push_back(row); });
  return rows;
}

std::vector<OutlookEvent> parse_event_rows(std::string_view answer) {
  std::vector<OutlookEvent> events;
  std::vector<std::string> fields;
  for_each_raw_row(answer, [&](std::string_view row, std::size_t row_number) {
    read_fields(row, row_number, kEventFieldCount, fields);
    events.push_back(event_from_fields(fields));
  });
  return events;
}

OutlookEvent parse_event_row(std::string_view row, std::size_t row_number) {
  std::vector<std::string> fields;
  read_fields(row, row_number, kEventFieldCount, fields);
  return event_from_fields(fields);
}

EventRowKey event_row_key(std::string_view row, std::size_t row_number) {
  std::vector<std::string> fields;
  read_fields(row, row_number, kEventFieldCount, fields);
  return {std::move(fields[kEventIdField]), std::move(fields[kEventModifiedField])};
}

KeyedEvent parse_keyed_event_row(std::string_view row, std::size_t row_number) {
  std::vector<std::string> fields;
  read_fields(row, row_number, kEventFieldCount, fields);
  EventRowKey key{fields[kEventIdField], fields[kEventModifiedField]};
  return {std::move(key), event_from_fields(fields)};
}

Inventory parse_inventory(std::string_view answer) {
  const std::vector<std::string_view> rows = split_rows(answer);
  if (rows.size() != kInventoryRowCount) {
    throw malformed_answer("the inventory has " + std::to_string(rows.size()) + " rows instead of " +
                           std::to_string(kInventoryRowCount));
  }
  return {list_items(rows[0], 1), list_items(rows[1], 2), list_items(rows[2], 3),
          list_items(rows[3], 4), list_items(rows[4], 5)};
}

}  // namespace tavrin::classic_rows
