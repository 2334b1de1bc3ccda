// The scripts the simulated Mac's osascript knows how to answer: the backend's three classic
// Outlook scripts and the desktop app's notification script.
#pragma once

#include <string_view>

namespace macsim {

enum class KnownScript { calendar_listing, events_in_window, recurring_series, notification, unknown };

// Compares line by line, ignoring indentation and blank lines.
KnownScript recognize_script(std::string_view script);

}  // namespace macsim
