// The simulated Mac's osascript: reads its command line as osascript does, runs the scripts it
// knows against the simulated Mac, and fails like osascript with anything else (exit status 1 and
// an "execution error: ..." line on standard error).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "applescript_date.h"
#include "classic_outlook.h"

namespace macsim {

// What a script can see of the simulated Mac.
struct OsascriptMac {
  const ClassicOutlook* outlook = nullptr;  // null when Outlook is not installed
  ClockStyle clock = ClockStyle::twelve_hour;
  LocalTime now{};                 // AppleScript's "current date"
  bool automation_denied = false;  // the user refused control of Outlook (Automation)
  bool outlook_hangs = false;      // Outlook never answers an Apple event
};

struct Notification {
  std::string title;
  std::string body;
};

// What a run of an Outlook script sent to Outlook: the script's name and its Apple events.
struct AppleEventTally {
  std::string script;
  int apple_events = 0;
};

struct OsascriptOutcome {
  int exit_status = 0;
  std::string standard_output;
  std::string standard_error;
  bool hangs = false;              // the caller blocks until it is killed
  bool launched_outlook = false;   // a script addressed Outlook, which macOS starts if needed
  std::optional<Notification> notification;
  // Every run of an Outlook script that answers or fails has one; one that hangs has none.
  std::optional<AppleEventTally> tally;
};

// `arguments` without the program name.
OsascriptOutcome run_osascript(const std::vector<std::string>& arguments, const OsascriptMac& mac);

}  // namespace macsim
