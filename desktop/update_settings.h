// The updater's settings for this build: the release feed and the signing key fixed by the build,
// the installed bundle around the running executable, this version and platform. Development
// settings (TAVRIN_UPDATE_FEED_URL, TAVRIN_UPDATE_CA_FILE) point the feed and the trusted
// certificate authorities at a local test server.
#pragma once

#include "updater.h"

namespace tavrin {

UpdaterSettings update_settings();

}  // namespace tavrin
