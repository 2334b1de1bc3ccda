#include "osascript_tool.h"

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

// ---- The known scripts ----

bool addresses_outlook(KnownScript script) { return script != KnownScript::notification; }

// What happens before Outlook answers: whether it exists, may be controlled and answers at all.
void reach_outlook(const OsascriptMac& mac, OsascriptOutcome& outcome) {
  if (!mac.outlook) throw ScriptError("Can’t get application \"Microsoft Outlook\".", -1728);
  if (mac.automation_denied) {
    throw ScriptError("Not authorized to send Apple events to Microsoft Outlook.", -1743);
  }
  outcome.launched_outlook = true;
  if (mac.outlook_hangs) throw OutlookHangs{};
}

std::string run_known(KnownScript script, const std::vector<std::string>& argv,
                      const OsascriptMac& mac, OsascriptOutcome& outcome) {
  switch (script) {
    case KnownScript::calendar_listing:
      reach_outlook(mac, outcome);
      return calendar_listing(*mac.outlook);
    case KnownScript::events_in_window: {
      const long long id = as_integer(item(argv, 1));
      const LocalTime from = parse_date(item(argv, 2), mac.now);
      const LocalTime to = parse_date(item(argv, 3), mac.now);
      reach_outlook(mac, outcome);
      return event_rows(events_touching(calendar_with_id(*mac.outlook, id), from, to), mac.clock);
    }
    case KnownScript::recurring_series: {
      const long long id = as_integer(item(argv, 1));
      reach_outlook(mac, outcome);
      return event_rows(series_events(calendar_with_id(*mac.outlook, id)), mac.clock);
    }
    case KnownScript::notification:
      outcome.notification = Notification{item(argv, 2), item(argv, 1)};
      return {};
    case KnownScript::unknown:
      break;
  }
  throw ScriptError("The simulated Mac cannot run this script.", -2700);
}

}  // namespace

OsascriptOutcome run_osascript(const std::vector<std::string>& arguments, const OsascriptMac& mac) {
  std::string problem;
  const std::optional<CommandLine> line = read_command_line(arguments, problem);
  if (!line) return failure(problem);

  const KnownScript script = recognize_script(joined_statements(line->statements));
  OsascriptOutcome outcome;
  try {
    const std::string result = run_known(script, line->argv, mac, outcome);
    // osascript prints a script's result followed by a line feed; a notification has none.
    if (addresses_outlook(script)) outcome.standard_output = result + "\n";
  } catch (const ScriptError& error) {
    const bool launched = outcome.launched_outlook;
    outcome = failure(std::string("execution error: ") + error.what() + "\n");
    outcome.launched_outlook = launched;
  } catch (const OutlookHangs&) {
    outcome.hangs = true;
  }
  return outcome;
}

}  // namespace macsim
