// The scripts the simulated Mac's osascript knows how to answer: the backend's classic Outlook
// scripts (the calendar listing, the window inventory, the event rows) and the desktop app's
// notification script.
#pragma once

#include <string>
#include <string_view>

namespace macsim {

enum class KnownScript { calendar_listing, window_inventory, event_rows, notification, unknown };

// Compares line by line, ignoring indentation, blank lines and the order of the handlers.
KnownScript recognize_script(std::string_view script);

// The script as the backend sends it, for tests that run it on the simulated Mac; "" for unknown.
std::string script_text(KnownScript script);

// The script's name in the Apple-event report, for example "window_inventory".
std::string_view script_name(KnownScript script);

}  // namespace macsim
