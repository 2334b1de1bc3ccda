// The release manifest "releases/latest.json": the newest release's version, notes and date, and
// for each platform the archive's address and its minisign signature.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tavrin {

struct ReleaseDownload {
  std::string url;
  std::string signature;  // the Base64 of the whole .minisig file
};

struct ReleaseManifest {
  std::string version;
  std::string notes;     // "" when the manifest has none
  std::string pub_date;  // as the manifest writes it; "" when it has none
  std::map<std::string, ReleaseDownload> platforms;  // by platform key, "darwin-aarch64", …
};

// Throws AppError with a sentence for the user when `text` is not a JSON object with a string
// "version", an object "platforms" whose entries each hold the strings "url" and "signature", and
// "notes" and "pub_date" strings when present.
ReleaseManifest parse_release_manifest(std::string_view text);

}  // namespace tavrin
