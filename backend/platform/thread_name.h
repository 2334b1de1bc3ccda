// Names for the backend's own threads, as shown by debuggers and process listings.
#pragma once

#include <string>

namespace tavrin {

// Names the calling thread, shortened to what the system allows (15 characters on Linux).
void name_current_thread(const std::string& name);

}  // namespace tavrin
