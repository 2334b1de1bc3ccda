#include "outlook_scripts.h"

#include <string>

namespace macsim {
namespace {

// The backend's scripts as Outlook receives them. The stand-in keeps its own copy on purpose:
// it answers only scripts whose behaviour it models, so a change to what the backend sends fails
// here until the selection and the rows below are checked against it.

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

constexpr std::string_view kEventsInWindowRun = R"(on run argv
  set calendarId to (item 1 of argv) as integer
  set startDate to parseDate(item 2 of argv)
  set endDate to parseDate(item 3 of argv)
  tell application "Microsoft Outlook"
    set cal to calendar id calendarId
    set selectedEvents to every calendar event of cal whose start time < endDate and end time >= startDate
  end tell
  set rows to {}
  repeat with e in selectedEvents
    set end of rows to eventRow(contents of e)
  end repeat
  return concatenated(rows)
end run
)";

constexpr std::string_view kRecurringSeriesRun = R"(on run argv
  set calendarId to (item 1 of argv) as integer
  tell application "Microsoft Outlook"
    set cal to calendar id calendarId
    set selectedEvents to every calendar event of cal whose (its is recurring) = true or (its is occurrence) = true
  end tell
  set rows to {}
  repeat with e in selectedEvents
    set end of rows to eventRow(contents of e)
  end repeat
  return concatenated(rows)
end run
)";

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

constexpr std::string_view kEventRowHandler = R"(
on eventRow(e)
  tell application "Microsoft Outlook"
    set fieldValues to {id of e, subject of e, location of e, start time of e, end time of e, organizer of e, free busy status of e, (its is private) of e, (its all day flag) of e, has reminder of e, reminder time of e, category of e, modification date of e, (its is recurring) of e, (its is occurrence) of e}
    set fieldTexts to {}
    repeat with fieldValue in fieldValues
      set end of fieldTexts to (contents of fieldValue) as text
    end repeat
    set icalText to ""
    try
      set icalText to (icalendar data of e) as text
    end try
  end tell
  set end of fieldTexts to icalText
  return rowText(fieldTexts)
end eventRow
)";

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

// Lines trimmed and blank lines dropped: indentation is not part of what a script means.
std::string normalized_text(std::string_view script) {
  std::string text;
  std::size_t start = 0;
  while (start <= script.size()) {
    std::size_t end = script.find('\n', start);
    if (end == std::string_view::npos) end = script.size();
    std::string_view line = script.substr(start, end - start);
    const auto first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos) {
      line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
      text.append(line).push_back('\n');
    }
    start = end + 1;
  }
  return text;
}

// A script made of its run handler and the handlers it calls, in the order the backend sends them.
template <typename... Pieces>
std::string normalized(Pieces... pieces) {
  return (normalized_text(pieces) + ...);
}

}  // namespace

KnownScript recognize_script(std::string_view script) {
  static const struct {
    std::string text;
    KnownScript kind;
  } kKnown[] = {
      {normalized(kListCalendarsRun, kRowHandlers), KnownScript::calendar_listing},
      {normalized(kEventsInWindowRun, kParseDateHandler, kEventRowHandler, kRowHandlers),
       KnownScript::events_in_window},
      {normalized(kRecurringSeriesRun, kEventRowHandler, kRowHandlers),
       KnownScript::recurring_series},
      {normalized(kNotification), KnownScript::notification}};
  const std::string text = normalized_text(script);
  for (const auto& known : kKnown) {
    if (known.text == text) return known.kind;
  }
  return KnownScript::unknown;
}

}  // namespace macsim
