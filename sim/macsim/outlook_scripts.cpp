/*
 * Recognizes AppleScript by its text instead of interpreting it. Reference scripts are put
 * together from a run handler and shared helper handlers, reduced once to a canonical form and
 * kept in a static table. An incoming script is reduced the same way and compared for equality, so
 * one changed word makes it unknown. The lookups by kind read the same table, so the text handed
 * out for a known kind is recognized as that kind again.
 */
#include "outlook_scripts.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace macsim {
namespace {

// The backend's scripts as Outlook receives them. The stand-in keeps its own copy on purpose:
// it answers only scripts whose behaviour it models, so a change to what the backend sends fails
// here until the answers and the Apple events counted for them are checked against it.

constexpr std::string_view kListCalendarsRun = R"(on run
  set rows to {}
  tell application "Microsoft Outlook"
    repeat with c in (every calendar)
      set calendarName to (name of c) as text
      set calendarId to (id of c) as text
      set eventCount to (count of (every calendar event of c)) as text
      set accountAddress to ""
      try
        set theAddress to email address of (account of c)
        if theAddress is not missing value then set accountAddress to theAddress as text
      end try
      set end of rows to {calendarId, calendarName, eventCount, accountAddress}
    end repeat
  end tell
  set rowTexts to {}
  repeat with calendarRow in rows
    set end of rowTexts to rowText(contents of calendarRow)
  end repeat
  return concatenated(rowTexts)
end run
)";

// Answers five rows in a fixed order, with ids and modification dates paired by position; without
// "series" the last two rows are still there, but empty. An event ending exactly at the start
// date's midnight is in the window, and one starting at the end date's midnight is not.
// window_inventory_run in osascript_tool.cpp repeats this logic and counts its Apple events by
// hand, so the two must change together.
constexpr std::string_view kWindowInventoryRun = R"(on run argv
  set calendarId to (item 1 of argv) as integer
  set startDate to parseDate(item 2 of argv)
  set endDate to parseDate(item 3 of argv)
  set withSeries to (item 4 of argv) is "series"
  set seriesIds to {}
  set seriesDates to {}
  tell application "Microsoft Outlook"
    set cal to calendar id calendarId
    set calendarIds to id of every calendar event of cal
    set windowIds to id of every calendar event of cal whose start time < endDate and end time >= startDate
    set windowDates to modification date of every calendar event of cal whose start time < endDate and end time >= startDate
    if withSeries then
      set seriesIds to id of every calendar event of cal whose (its is recurring) = true or (its is occurrence) = true
      set seriesDates to modification date of every calendar event of cal whose (its is recurring) = true or (its is occurrence) = true
    end if
  end tell
  return concatenated({listRow(calendarIds), listRow(windowIds), listRow(windowDates), listRow(seriesIds), listRow(seriesDates)})
end run

on listRow(listedValues)
  set valueTexts to {}
  repeat with listedValue in listedValues
    set end of valueTexts to (contents of listedValue) as text
  end repeat
  return rowText(valueTexts)
end listRow
)";

// After the calendar id come pairs of 1-based, inclusive ranges: arguments 7 1 50 51 80 read
// events 1 to 50, then 51 to 80, of calendar 7. When the bulk read of iCalendar texts fails, each
// text is read alone and an unreadable one becomes "". That keeps one text per event, which the
// pairing by itemIndex relies on. A row has 16 fields: fifteen properties and then the iCalendar
// text.
constexpr std::string_view kEventRowsRun = R"(on run argv
  set calendarId to (item 1 of argv) as integer
  set rows to {}
  tell application "Microsoft Outlook"
    set cal to calendar id calendarId
    repeat with argumentIndex from 2 to (count of argv) by 2
      set firstIndex to (item argumentIndex of argv) as integer
      set lastIndex to (item (argumentIndex + 1) of argv) as integer
      set chunkProperties to properties of calendar events firstIndex thru lastIndex of cal
      set chunkTexts to my icalendarTexts(cal, firstIndex, lastIndex)
      repeat with itemIndex from 1 to count of chunkProperties
        set end of rows to my eventRow(item itemIndex of chunkProperties, item itemIndex of chunkTexts)
      end repeat
    end repeat
  end tell
  return concatenated(rows)
end run

on icalendarTexts(cal, firstIndex, lastIndex)
  tell application "Microsoft Outlook"
    try
      return icalendar data of calendar events firstIndex thru lastIndex of cal
    end try
    set chunkTexts to {}
    repeat with eventIndex from firstIndex to lastIndex
      set icalText to ""
      try
        set icalText to (icalendar data of calendar event eventIndex of cal) as text
      end try
      set end of chunkTexts to icalText
    end repeat
    return chunkTexts
  end tell
end icalendarTexts

on eventRow(eventProperties, icalText)
  tell application "Microsoft Outlook"
    set fieldValues to {id of eventProperties, subject of eventProperties, location of eventProperties, start time of eventProperties, end time of eventProperties, organizer of eventProperties, free busy status of eventProperties, (its is private) of eventProperties, (its all day flag) of eventProperties, has reminder of eventProperties, reminder time of eventProperties, category of eventProperties, modification date of eventProperties, (its is recurring) of eventProperties, (its is occurrence) of eventProperties}
    set fieldTexts to {}
    repeat with fieldValue in fieldValues
      set end of fieldTexts to (contents of fieldValue) as text
    end repeat
  end tell
  set end of fieldTexts to icalText as text
  return rowText(fieldTexts)
end eventRow
)";

// Takes year-month-day text. The day goes to 1 first because a date that overflows its month rolls
// into the next: on 31 January, setting the month to 2 would land in March, and "2024-02-10" would
// end as 10 March.
constexpr std::string_view kParseDateHandler = R"(
on parseDate(dateText)
  set savedDelimiters to AppleScript's text item delimiters
  set AppleScript's text item delimiters to "-"
  set dateParts to text items of dateText
  set AppleScript's text item delimiters to savedDelimiters
  set theDate to current date
  set day of theDate to 1
  set year of theDate to (item 1 of dateParts) as integer
  set month of theDate to (item 2 of dateParts) as integer
  set day of theDate to (item 3 of dateParts) as integer
  set hours of theDate to 0
  set minutes of theDate to 0
  set seconds of theDate to 0
  return theDate
end parseDate
)";

// The row format: character 31 between fields, character 30 after each row, and character 16 as
// the escape. Character 16 must be escaped first; done last, it would also escape the 16s that the
// other two replacements insert. replacedText leaves the delimiters changed, and rowText, which
// saved them beforehand, puts them back.
constexpr std::string_view kRowHandlers = R"(
on rowText(fieldTexts)
  set savedDelimiters to AppleScript's text item delimiters
  set escapedTexts to {}
  repeat with fieldText in fieldTexts
    set end of escapedTexts to escapedText(contents of fieldText)
  end repeat
  set AppleScript's text item delimiters to character id 31
  set joinedText to (escapedTexts as text) & (character id 30)
  set AppleScript's text item delimiters to savedDelimiters
  return joinedText
end rowText

on escapedText(fieldText)
  set fieldText to replacedText(fieldText, character id 16, (character id 16) & "P")
  set fieldText to replacedText(fieldText, character id 31, (character id 16) & "_")
  return replacedText(fieldText, character id 30, (character id 16) & "^")
end escapedText

on replacedText(theText, found, replacement)
  set AppleScript's text item delimiters to found
  set pieces to text items of theText
  set AppleScript's text item delimiters to replacement
  return pieces as text
end replacedText

on concatenated(rows)
  set savedDelimiters to AppleScript's text item delimiters
  set AppleScript's text item delimiters to ""
  set answer to rows as text
  set AppleScript's text item delimiters to savedDelimiters
  return answer
end concatenated
)";

// Three -e lines, joined by osascript with line feeds.
constexpr std::string_view kNotification =
    "on run argv\ndisplay notification (item 1 of argv) with title (item 2 of argv)\nend run";

// The lines of a script, trimmed, without blank lines: indentation is not part of its meaning.
std::vector<std::string_view> script_lines(std::string_view script) {
  // The lines are views into the script's own characters, so the script must outlive them.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // With <= a last line without a line feed is handled by the same path; after a final line feed
  // the extra pass finds an empty line, which is dropped.
  while (start <= script.size()) {
    std::size_t end = script.find('\n', start);
    if (end == std::string_view::npos) end = script.size();
    std::string_view line = script.substr(start, end - start);
    const auto first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos) {
      lines.push_back(line.substr(first, line.find_last_not_of(" \t\r") - first + 1));
    }
    start = end + 1;
  }
  return lines;
}

// "on parseDate(dateText)" opens the handler parseDate; a line that opens none gives "".
std::string_view handler_name(std::string_view line) {
  if (!line.starts_with("on ")) return {};
  line.remove_prefix(3);
  // Without a space or parenthesis the search gives npos and the rest of the line is the name: "on
  // run" and "on run argv" both give "run".
  return line.substr(0, line.find_first_of(" ("));
}

// A script reduced to what it means: lines trimmed, blank lines dropped, and its handlers in
// sorted order, since AppleScript finds a handler wherever it stands in the script.
std::string canonical_form(std::string_view script) {
  std::vector<std::string> handlers;
  std::string handler;
  std::string closing;
  for (const std::string_view line : script_lines(script)) {
    // A line outside any handler never matches "end " (lines are trimmed), so the rest of the
    // script stays one piece.
    if (handler.empty()) closing = "end " + std::string(handler_name(line));
    handler.append(line).push_back('\n');
    // The closing line was fixed by the piece's first line, so "end tell" or "end repeat" inside
    // parseDate does not end it, while "end parseDate" does. The exchange empties the piece, which
    // makes the next line open a new one.
    if (line == closing) handlers.push_back(std::exchange(handler, {}));
  }
  // Text outside a handler, or a handler that is never closed, stays in the comparison as a last
  // piece instead of being lost.
  if (!handler.empty()) handlers.push_back(std::move(handler));
  std::sort(handlers.begin(), handlers.end());
  std::string text;
  for (const std::string& piece : handlers) text += piece;
  return text;
}

// Built by known(), which keeps `canonical` equal to canonical_form(text). `name` is a view and
// needs text that lives as long as the table, such as a literal.
struct Known {
  KnownScript kind;
  std::string_view name;
  std::string text;       // as the backend sends it: the run handler, then the handlers it calls
  std::string canonical;
};

// Joins the pieces in the order given, adding nothing between them: the helper pieces begin with a
// line feed of their own. At least one piece is required, since a + fold over none does not
// compile.
template <typename... Pieces>
Known known(KnownScript kind, std::string_view name, Pieces... pieces) {
  std::string text = (std::string(pieces) + ...);
  // Must come before `text` is moved into the result.
  std::string canonical = canonical_form(text);
  return {kind, name, std::move(text), std::move(canonical)};
}

// Built on the first call and kept until the program ends, so the pointers from find_known and the
// views from script_name stay valid.
const std::vector<Known>& known_scripts() {
  static const std::vector<Known> scripts = {
      known(KnownScript::calendar_listing, "calendar_listing", kListCalendarsRun, kRowHandlers),
      known(KnownScript::window_inventory, "window_inventory", kWindowInventoryRun,
            kParseDateHandler, kRowHandlers),
      known(KnownScript::event_rows, "event_rows", kEventRowsRun, kRowHandlers),
      known(KnownScript::notification, "notification", kNotification)};
  return scripts;
}

// Null for KnownScript::unknown, which has no entry in the table; both callers test for it.
const Known* find_known(KnownScript kind) {
  for (const Known& script : known_scripts()) {
    if (script.kind == kind) return &script;
  }
  return nullptr;
}

}  // namespace

// A script that lacks a helper handler or brings an extra one is unknown too, even if its run
// handler matches.
KnownScript recognize_script(std::string_view script) {
  const std::string canonical = canonical_form(script);
  for (const Known& known : known_scripts()) {
    if (known.canonical == canonical) return known.kind;
  }
  return KnownScript::unknown;
}

std::string script_text(KnownScript script) {
  const Known* known = find_known(script);
  return known ? known->text : std::string();
}

// run_osascript puts this name into its Apple event tally.
std::string_view script_name(KnownScript script) {
  const Known* known = find_known(script);
  return known ? known->name : "unknown";
}

}  // namespace macsim
