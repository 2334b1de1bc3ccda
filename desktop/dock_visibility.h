// The Dock icon: shown (a regular app with its own menu bar and a place in the app switcher) or
// hidden (an accessory app that lives in the menu bar only). Takes effect at once.
#pragma once

namespace tavrin {

// Failures are ignored: the icon simply stays as it is. Call on the main thread.
void set_dock_visible(bool visible);

}  // namespace tavrin
