#include "osascript_tool.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include "outlook_scripts.h"

namespace macsim {
namespace {

constexpr const char* kUsage =
    "usage: osascript [-l language] [-e script] [-i] [-s {ehso}] [programfile] [argument ...]\n";

// An AppleScript error as osascript reports it: the message and the error number.
struct ScriptError : std::runtime_error {
  ScriptError(const std::string& message, int number)
      : std::runtime_error(message + " (" + std::to_string(number) + ")") {}
};

// Outlook takes the Apple event and never answers; osascript waits for it.
struct OutlookHangs {};

struct CommandLine {
  std::vector<std::string> statements;
  std::vector<std::string> argv;  // what the script's run handler receives
};

OsascriptOutcome failure(std::string standard_error) {
  OsascriptOutcome outcome;
  outcome.exit_status = 1;
  outcome.standard_error = std::move(standard_error);
  return outcome;
}

// Options come first, as getopt reads them; the first argument that is not one (or "--") ends
// them, and an argument that starts with "-" before that is taken for an option.
std::optional<CommandLine> read_command_line(const std::vector<std::string>& arguments,
                                             std::string& problem) {
  CommandLine line;
  std::size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") {
      ++i;
      break;
    }
    if (argument.size() < 2 || argument[0] != '-') break;
    const char option = argument[1];
    if (option == 'i') continue;
    if (option != 'e' && option != 'l' && option != 's') {
      problem = std::string("osascript: illegal option -- ") + option + "\n" + kUsage;
      return std::nullopt;
    }
    std::string value = argument.substr(2);
    if (value.empty()) {
      if (++i == arguments.size()) {
        problem = std::string("osascript: option requires an argument -- ") + option + "\n" + kUsage;
        return std::nullopt;
      }
      value = arguments[i];
    }
    if (option == 'e') line.statements.push_back(value);
    if (option == 'l' && value != "AppleScript") {
      problem = "osascript: " + value + ": no such component.\n";
      return std::nullopt;
    }
  }
  if (line.statements.empty()) {
    // A program file; the simulated Mac runs statements given with -e only.
    problem = i < arguments.size()
                  ? "osascript: " + arguments[i] + ": No such file or directory\n"
                  : std::string(kUsage);
    return std::nullopt;
  }
  line.argv.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i), arguments.end());
  return line;
}

std::string joined_statements(const std::vector<std::string>& statements) {
  std::string script;
  for (const std::string& statement : statements) script += (script.empty() ? "" : "\n") + statement;
  return script;
}

// ---- AppleScript values ----

std::string list_text(const std::vector<std::string>& items) {
  std::string text = "{";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", \"" : "\"") + items[i] + "\"";
  return text + "}";
}

const std::string& item(const std::vector<std::string>& list, std::size_t number) {
  if (number > list.size()) {
    throw ScriptError("Can’t get item " + std::to_string(number) + " of " + list_text(list) + ".",
                      -1728);
  }
  return list[number - 1];
}

long long as_integer(const std::string& text) {
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) {
    throw ScriptError("Can’t make \"" + text + "\" into type integer.", -1700);
  }
  return value;
}

std::vector<std::string> text_items(const std::string& text, char delimiter) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(delimiter, start);
    items.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return items;
    start = end + 1;
  }
}

// The scripts' parseDate handler, step by step: from the current date, day 1, then year, month
// and day, then midnight.
LocalTime parse_date(const std::string& text, LocalTime now) {
  const std::vector<std::string> parts = text_items(text, '-');
  AppleScriptDate date(now);
  date.set_day(1);
  date.set_year(static_cast<int>(as_integer(item(parts, 1))));
  const long long month = as_integer(item(parts, 2));
  if (month < 1 || month > 12) {
    throw ScriptError("Can’t make " + std::to_string(month) + " into type month.", -1700);
  }
  date.set_month(static_cast<unsigned>(month));
  date.set_day(static_cast<int>(as_integer(item(parts, 3))));
  date.set_time_of_day(std::chrono::seconds(0));
  return date.value();
}

const ClassicCalendar& calendar_with_id(const ClassicOutlook& outlook, long long id) {
  const ClassicCalendar* calendar = outlook.find_calendar(id);
  if (!calendar) {
    throw ScriptError("Microsoft Outlook got an error: Can’t get calendar id " + std::to_string(id) +
                          ".",
                      -1728);
  }
  return *calendar;
}

// "Can’t get calendar events 5 thru 9 of calendar id 1." for a range the calendar does not hold.
std::vector<const ClassicEvent*> events_in_range(const ClassicCalendar& calendar, long long first,
                                                 long long last) {
  const auto count = static_cast<long long>(calendar.events.size());
  if (first < 1 || first > last || last > count) {
    throw ScriptError("Microsoft Outlook got an error: Can’t get calendar events " +
                          std::to_string(first) + " thru " + std::to_string(last) +
                          " of calendar id " + std::to_string(calendar.id) + ".",
                      -1728);
  }
  return events_by_index(calendar, static_cast<std::size_t>(first), static_cast<std::size_t>(last));
}

// AppleScript's `is` compares texts ignoring case.
bool same_text_ignoring_case(std::string_view left, std::string_view right) {
  return std::equal(left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// ---- The known scripts ----

// A script's contact with Outlook: whether it got through, and the Apple events it has sent.
// Each script counts an Apple event as it sends it, before Outlook answers, so one that fails
// midway has counted the failed event too.
class OutlookContact {
 public:
  explicit OutlookContact(const OsascriptMac& mac) : mac_(mac) {}

  // What happens before Outlook answers: whether it exists, may be controlled and answers at all.
  const ClassicOutlook& reach() {
    if (!mac_.outlook) throw ScriptError("Can’t get application \"Microsoft Outlook\".", -1728);
    if (mac_.automation_denied) {
      throw ScriptError("Not authorized to send Apple events to Microsoft Outlook.", -1743);
    }
    reached_ = true;
    if (mac_.outlook_hangs) throw OutlookHangs{};
    return *mac_.outlook;
  }

  void send(std::size_t apple_events) { apple_events_ += static_cast<int>(apple_events); }

  bool reached() const { return reached_; }
  int apple_events() const { return apple_events_; }

 private:
  const OsascriptMac& mac_;
  bool reached_ = false;
  int apple_events_ = 0;
};

std::string calendar_listing_run(OutlookContact& outlook) {
  const ClassicOutlook& classic = outlook.reach();
  outlook.send(1);  // every calendar
  outlook.send(4 * classic.calendars.size());  // name, id, event count and account of each
  return calendar_listing(classic);
}

std::string window_inventory_run(const std::vector<std::string>& argv, const OsascriptMac& mac,
                                 OutlookContact& outlook) {
  const long long id = as_integer(item(argv, 1));
  const LocalTime from = parse_date(item(argv, 2), mac.now);
  const LocalTime to = parse_date(item(argv, 3), mac.now);
  const bool with_series = same_text_ignoring_case(item(argv, 4), "series");
  const ClassicOutlook& classic = outlook.reach();
  outlook.send(1);  // calendar id
  const ClassicCalendar& calendar = calendar_with_id(classic, id);
  outlook.send(3);  // the ids of every event, then the ids and modification dates of the window's
  const std::vector<const ClassicEvent*> window = events_touching(calendar, from, to);
  std::vector<const ClassicEvent*> series;
  if (with_series) {
    outlook.send(2);  // the ids and modification dates of the series records
    series = series_events(calendar);
  }
  return id_row(all_events(calendar)) + id_row(window) + modification_date_row(window, mac.clock) +
         id_row(series) + modification_date_row(series, mac.clock);
}

// Per range, the properties and the iCalendar texts of all its events in two Apple events; when
// one text cannot be read, that bulk read fails and the script reads each text on its own.
std::string event_rows_run(const std::vector<std::string>& argv, const OsascriptMac& mac,
                           OutlookContact& outlook) {
  const long long id = as_integer(item(argv, 1));
  const ClassicOutlook& classic = outlook.reach();
  outlook.send(1);  // calendar id
  const ClassicCalendar& calendar = calendar_with_id(classic, id);
  std::string rows;
  for (std::size_t argument = 2; argument <= argv.size(); argument += 2) {
    const long long first = as_integer(item(argv, argument));
    const long long last = as_integer(item(argv, argument + 1));
    outlook.send(1);  // properties of calendar events first thru last
    const std::vector<const ClassicEvent*> chunk = events_in_range(calendar, first, last);
    outlook.send(1);  // icalendar data of calendar events first thru last
    const bool texts_readable = std::all_of(chunk.begin(), chunk.end(), [](const ClassicEvent* e) {
      return e->icalendar_readable;
    });
    if (!texts_readable) outlook.send(chunk.size());  // icalendar data of each event
    rows += event_rows(chunk, mac.clock);
  }
  return rows;
}

std::string run_known(KnownScript script, const std::vector<std::string>& argv,
                      const OsascriptMac& mac, OutlookContact& outlook,
                      OsascriptOutcome& outcome) {
  switch (script) {
    case KnownScript::calendar_listing:
      return calendar_listing_run(outlook);
    case KnownScript::window_inventory:
      return window_inventory_run(argv, mac, outlook);
    case KnownScript::event_rows:
      return event_rows_run(argv, mac, outlook);
    case KnownScript::notification:
      outcome.notification = Notification{item(argv, 2), item(argv, 1)};
      return {};
    case KnownScript::unknown:
      break;
  }
  throw ScriptError("The simulated Mac cannot run this script.", -2700);
}

bool addresses_outlook(KnownScript script) {
  return script != KnownScript::notification && script != KnownScript::unknown;
}

}  // namespace

OsascriptOutcome run_osascript(const std::vector<std::string>& arguments, const OsascriptMac& mac) {
  std::string problem;
  const std::optional<CommandLine> line = read_command_line(arguments, problem);
  if (!line) return failure(problem);

  const KnownScript script = recognize_script(joined_statements(line->statements));
  OsascriptOutcome outcome;
  OutlookContact outlook(mac);
  try {
    const std::string result = run_known(script, line->argv, mac, outlook, outcome);
    // osascript prints a script's result followed by a line feed; a notification has none.
    if (addresses_outlook(script)) outcome.standard_output = result + "\n";
  } catch (const ScriptError& error) {
    outcome.exit_status = 1;
    outcome.standard_error = std::string("execution error: ") + error.what() + "\n";
  } catch (const OutlookHangs&) {
    outcome.hangs = true;
  }
  outcome.launched_outlook = outlook.reached();
  if (addresses_outlook(script) && !outcome.hangs) {
    outcome.tally = AppleEventTally{std::string(script_name(script)), outlook.apple_events()};
  }
  return outcome;
}

}  // namespace macsim
