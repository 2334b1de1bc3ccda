/*
 * Builds the summary line of a run and holds the two checks that end a run early by throwing.
 */
#include "sync_result.h"

#include "google_credentials.h"

namespace tavrin {

std::string SyncResult::summary() const {
  const std::pair<std::int64_t, const char*> parts[] = {
      {created, " created"},
      {updated, " updated"},
      {deleted, " deleted"},
      {held, " held"},
      {skipped, " unchanged"},
      {static_cast<std::int64_t>(errors.size()), " errors"},
  };
  std::string text;
  for (const auto& [count, label] : parts) {
    if (count == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::to_string(count) + label;
  }
  return text.empty() ? "No changes" : text;
}

SyncStopped::SyncStopped()
    : AppError("Sync stopped because the service is shutting down.") {}

void end_run_if_stopping(const StopRequested& stop_requested) {
  if (stop_requested && stop_requested()) throw SyncStopped();
}

void end_run_if_stopped_or_revoked(const std::exception& error) {
  // Throwing the cast pointer's target keeps the derived type, since `throw error` would copy only
  // the std::exception part. For other errors the function returns and the caller goes on.
  if (const auto* stopped = dynamic_cast<const SyncStopped*>(&error)) throw *stopped;
  if (const auto* revoked = dynamic_cast<const GoogleAccessRevoked*>(&error)) throw *revoked;
}

}  // namespace tavrin
