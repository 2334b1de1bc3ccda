/*
 * Compares a job's mapped Google events with the revisions stored at its last writes, and prepares
 * the drifted ones for rewriting. The check takes copies from one window listing or fetches them
 * by id, classifies each, then records the findings in the database, which drift_check_due and
 * prepare_repair read later. A repair changes mappings only and sends nothing to Google; the next
 * run does the writing.
 */
#include "google_drift.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "calendar_view.h"
#include "config_store.h"
#include "google_calendar.h"
#include "sync_db.h"
#include "util/local_time.h"

namespace tavrin {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// The format in which the database stores times, to the second: texts compare as times.
constexpr const char* STORED_TIME_FORMAT = "%Y-%m-%dT%H:%M:%S";

// An event without a status counts as live.
bool is_live(const std::optional<GoogleEvent>& event) {
  return event && event->value("status", "") != "cancelled";
}

// Deletion is tested first because it needs no stored revision. A revision kept for a different
// Google event id is not comparable, so that copy yields no finding.
std::optional<DriftKind> drift_of(const Mapping& mapping, const std::optional<GoogleEvent>& copy,
                                  const std::map<std::string, CopyRevision>& revisions) {
  if (!is_live(copy)) return DriftKind::deleted;
  const auto revision = revisions.find(mapping.outlook_id);
  // A copy last written before revisions were kept cannot be judged until it is written again.
  if (revision == revisions.end() || revision->second.google_event_id != mapping.google_event_id) {
    return std::nullopt;
  }
  if (copy->value("etag", "") != revision->second.etag) return DriftKind::changed;
  return std::nullopt;
}

// Shifts by whole 24-hour spans and drops fractions of a second; negative days go back.
std::chrono::sys_seconds day_offset(Clock::time_point now, std::int64_t days) {
  return std::chrono::floor<std::chrono::seconds>(now) + std::chrono::days(days);
}

}  // namespace

Json to_json(const DriftReport& report) {
  return Json{{"checked", report.checked},
              {"changed_in_google", report.changed_in_google},
              {"deleted_in_google", report.deleted_in_google},
              {"checked_at", report.checked_at}};
}

std::string drift_report_text(const DriftReport& report) {
  return std::to_string(report.checked) + " checked, " + std::to_string(report.changed_in_google) +
         " changed and " + std::to_string(report.deleted_in_google) + " deleted in Google";
}

Json drift_summary(const JobSummary& job) {
  return Json{{"changed", job.drift_changed},
              {"deleted", job.drift_deleted},
              {"checked_at", job.drift_checked_at ? Json(*job.drift_checked_at) : Json(nullptr)}};
}

DriftReport check_google_copies(GoogleCalendar& google, SyncDB& db, const SyncPair& pair,
                                Clock::time_point now) {
  const std::string calendar_id = pair.google_calendar_id.value_or("");
  const std::vector<Mapping> mappings = db.get_all_mappings(pair.id);
  std::map<std::string, GoogleEvent> listed;
  // Without mappings Google is not asked at all. The extra day covers the last day in full: at
  // 15:00 with 30 days ahead, the window would otherwise end at 15:00 on that day.
  if (!mappings.empty()) {
    // One listing of the job's window instead of one request per copy; it leaves deleted events
    // out, and those are fetched by id like the copies outside the window.
    listed = google.list_events(calendar_id, day_offset(now, -pair.days_back),
                                day_offset(now, pair.days_ahead + 1));
  }
  const std::map<std::string, CopyRevision> revisions = db.get_revisions(pair.id);
  std::vector<DriftFinding> findings;
  DriftReport report;
  for (const Mapping& mapping : mappings) {
    const auto found = listed.find(mapping.google_event_id);
    const std::optional<GoogleEvent> copy =
        found != listed.end() ? std::optional(found->second)
                              : google.get_event(calendar_id, mapping.google_event_id);
    // Counted before it is judged, so copies without a usable revision are included in `checked`.
    ++report.checked;
    const std::optional<DriftKind> drift = drift_of(mapping, copy, revisions);
    if (!drift) continue;
    ++(*drift == DriftKind::deleted ? report.deleted_in_google : report.changed_in_google);
    findings.push_back({mapping.outlook_id, *drift});
  }
  // All reads from Google lie before this point, so an exception there leaves the earlier findings
  // in place. The view and the check time follow because both are taken from the database.
  db.record_drift(pair.id, findings);
  show_google_drift(db, pair.id);
  report.checked_at = db.drift_checked_at(pair.id).value_or("");
  return report;
}

bool drift_check_due(SyncDB& db, const std::string& pair_id, Clock::time_point now) {
  const std::optional<std::string> checked_at = db.drift_checked_at(pair_id);
  // Fixed-width texts compare in time order. At 2030-03-10T09:00:00 the limit is
  // 2030-03-09T09:00:00, and a check stamped exactly then is due.
  return !checked_at ||
         *checked_at <= format_local_time(now - DRIFT_CHECK_PERIOD, STORED_TIME_FORMAT);
}

std::int64_t prepare_repair(SyncDB& db, const SyncPair& pair) {
  // A negative calendar id marks a New Outlook job; a missing id counts as 0 and so as classic.
  const bool new_outlook = pair.outlook_calendar_id.value_or(0) < 0;
  std::int64_t handed_over = 0;
  for (const DriftFinding& finding : db.get_drift(pair.id)) {
    const std::optional<Mapping> mapping = db.get_mapping(finding.outlook_id, pair.id);
    if (!mapping) continue;
    if (!new_outlook) {
      // The Google event id is kept, so the next run addresses the same copy.
      db.upsert_mapping(mapping->outlook_id, mapping->google_event_id, std::string(),
                        mapping->subject, pair.id);
    } else if (finding.kind == DriftKind::deleted) {
      db.delete_mapping(mapping->outlook_id, pair.id);
    }
    // A changed copy of a New Outlook job is counted too, although its mapping stays untouched; a
    // finding whose mapping is gone is not.
    ++handed_over;
  }
  return handed_over;
}

}  // namespace tavrin
