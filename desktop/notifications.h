// Native notifications, posted by the system's AppleScript interpreter on a thread of their own.
#pragma once

#include <string>

namespace tavrin {

// Returns at once; a detached thread runs osascript and waits for it. The texts travel only as
// arguments of a fixed script, never inside its text, so quotes or AppleScript words in them are
// shown as they are. Whether the notification was shown is never reported.
void os_notify(std::string title, std::string body);

}  // namespace tavrin
