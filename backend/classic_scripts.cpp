#include "classic_scripts.h"

#include <chrono>

#include "platform/mac_tools.h"
#include "platform/process_runner.h"
#include "util/app_error.h"
#include "util/strings.h"

namespace tavrin::classic_scripts {
namespace {

constexpr std::chrono::seconds kAppleScriptTimeLimit{120};

// The handlers that write rows in the form classic_rows reads. They change AppleScript's
// text item delimiters, which rowText restores; joining a list of rows once keeps the answer's
// building linear in its length.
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

// Values are turned into text inside the `tell` block, where Outlook's terminology gives its
// enumerations (the free busy status) their names rather than raw codes. The account address is
// guarded because a calendar need not belong to an account.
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

// The day is set to 1 first: setting the month of a date on the 31st to a 30-day month would
// roll it over into the next month.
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

// Each property of every selected event is one Apple event for the whole selection, however many
// events it holds, so the inventory costs the same for ten events or ten thousand. Ids and dates
// are two Apple events: Outlook may change the calendar in between, which lists of unequal length
// show. The window selects by whole days, from 00:00 of the first date to 00:00 of the second,
// which the caller sets to the day after the window's last; the exact bounds are applied to the
// events read. A series' changed occurrences come with its master, whatever their dates: one
// moved out of the window must still replace the occurrence it was made from.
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

// A range's properties are one Apple event and its iCalendar texts another. Outlook refuses the
// texts of a whole range when one of them cannot be read; only then is each text asked for on
// its own, so that one unreadable event leaves its neighbours' texts whole. Values are turned into
// text inside the `tell` block, where Outlook's terminology gives its enumerations (the free busy
// status) their names rather than raw codes. Four flags are read through an its-reference so that
// AppleScript takes their names as properties ("is private" would otherwise start with the
// operator "is").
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

// Without its surrounding blanks, in its own buffer: an answer can be megabytes long.
std::string trimmed(std::string text) {
  const std::string_view kept = trim(text);
  if (kept.empty()) return {};
  const auto first = static_cast<std::size_t>(kept.data() - text.data());
  text.erase(first + kept.size());
  text.erase(0, first);
  return text;
}

}  // namespace

const std::string& calendar_listing() {
  static const std::string script = std::string(kListCalendarsRun) + std::string(kRowHandlers);
  return script;
}

const std::string& window_inventory() {
  static const std::string script = std::string(kWindowInventoryRun) +
                                    std::string(kParseDateHandler) + std::string(kRowHandlers);
  return script;
}

const std::string& event_rows() {
  static const std::string script = std::string(kEventRowsRun) + std::string(kRowHandlers);
  return script;
}

std::string run(ProcessRunner& runner, std::string_view script,
                const std::vector<std::string>& arguments) {
  ProcessRequest request{mac_tool_path(MacTool::osascript), {"-e", std::string(script)}, {},
                         kAppleScriptTimeLimit};
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  ProcessResult result = runner.run(request);
  if (result.exit_status != 0) {
    throw AppError::unavailable("AppleScript error: " + std::string(trim(result.standard_error)));
  }
  return trimmed(std::move(result.standard_output));
}

}  // namespace tavrin::classic_scripts
