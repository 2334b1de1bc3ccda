#include "platform/thread_name.h"

#include <pthread.h>

namespace tavrin {

// macOS names only the calling thread, with up to 63 characters.
void name_current_thread(const std::string& name) {
  pthread_setname_np(name.substr(0, 63).c_str());
}

}  // namespace tavrin
