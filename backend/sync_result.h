// The result of one sync run: what it created, updated, deleted and left alone, the failures it
// met one by one, and the summary text the interface and the notifications show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

struct SyncResult {
  std::int64_t created = 0;  // re-creations of missing copies included
  std::int64_t updated = 0;
  std::int64_t deleted = 0;  // deleted, hidden, or cancelled in Outlook
  std::int64_t skipped = 0;
  std::vector<std::string> errors;  // one text per failure, in order
  std::vector<std::string> created_titles;
  std::vector<std::string> updated_titles;
  std::vector<std::string> deleted_titles;

  std::int64_t total_changed() const { return created + updated + deleted; }

  // "2 created, 5 unchanged, 1 errors": the non-zero parts in this order, plural forms for every
  // number; "No changes" when there are none.
  std::string summary() const;
};

}  // namespace tavrin
