// The calendar view cache: rows built from Outlook event records and local sync state, snapshots
// and refreshes of a job's rows, their API shape, and hiding single events.
#include "calendar_view.h"

#include <array>
#include <cctype>
#include <iomanip>
#include <sstream>

#include <date/date.h>
#include <nlohmann/json.hpp>

#include "config_store.h"
#include "google_calendar.h"
#include "util/app_error.h"
#include "util/fingerprint.h"
#include "util/local_time.h"
#include "util/strings.h"

namespace tavrin {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* HIDDEN_BY_YOU = "Hidden by you. Not synced to Google; still in Outlook.";
constexpr const char* NOT_YET_SYNCED = "Not yet synced to Google";
constexpr const char* CHANGED_IN_OUTLOOK = "Changed in Outlook since the last sync";
constexpr const char* CHANGED_IN_GOOGLE = "changed_in_google";
constexpr const char* DELETED_IN_GOOGLE = "deleted_in_google";
constexpr std::string_view OCCURRENCE_KEY_MARK = "_occ_";  // in the ids the series expansion makes

LogFunction or_silent(const LogFunction& log) {
  return log ? log : LogFunction([](const std::string&) {});
}

// ---- Times ----

// A start or end time as a record gives it: the wall time it names and, when it says so, its
// offset from UTC.
struct WallTime {
  date::local_seconds time;
  std::optional<std::chrono::minutes> offset;
};

enum class OffsetForm { numeric, utc, none };

struct IsoForm {
  const char* format;
  OffsetForm offset;
};

// Date-times with seconds (and a fraction) or minutes only, "T" or a blank between date and time,
// and a numeric, "Z" or no offset; then a plain date.
constexpr std::array<IsoForm, 17> kIsoForms{{
    {"%FT%T%Ez", OffsetForm::numeric}, {"%FT%T%z", OffsetForm::numeric},
    {"%FT%TZ", OffsetForm::utc},       {"%FT%T", OffsetForm::none},
    {"%FT%R%Ez", OffsetForm::numeric}, {"%FT%R%z", OffsetForm::numeric},
    {"%FT%RZ", OffsetForm::utc},       {"%FT%R", OffsetForm::none},
    {"%F %T%Ez", OffsetForm::numeric}, {"%F %T%z", OffsetForm::numeric},
    {"%F %TZ", OffsetForm::utc},       {"%F %T", OffsetForm::none},
    {"%F %R%Ez", OffsetForm::numeric}, {"%F %R%z", OffsetForm::numeric},
    {"%F %RZ", OffsetForm::utc},       {"%F %R", OffsetForm::none},
    {"%F", OffsetForm::none},
}};

// "YYYY-MM-DD" at the start: only then are the ISO forms worth trying, which keeps classic
// Outlook's texts from running through all of them.
bool starts_with_iso_date(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
  for (const std::size_t position : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!std::isdigit(static_cast<unsigned char>(text[position]))) return false;
  }
  return true;
}

std::optional<WallTime> read_iso(std::string_view text) {
  if (!starts_with_iso_date(text)) return std::nullopt;
  for (const IsoForm& form : kIsoForms) {
    std::istringstream stream{std::string(text)};
    date::local_time<std::chrono::microseconds> value;
    std::chrono::minutes offset{0};
    stream >> date::parse(form.format, value, offset);
    if (stream.fail() || stream.peek() != std::char_traits<char>::eof()) continue;
    WallTime wall{date::floor<std::chrono::seconds>(value), std::nullopt};
    if (form.offset == OffsetForm::numeric) wall.offset = offset;
    if (form.offset == OffsetForm::utc) wall.offset = std::chrono::minutes(0);
    return wall;
  }
  return std::nullopt;
}

std::optional<WallTime> read_time(std::string_view text) {
  if (auto iso = read_iso(text)) return iso;
  if (const auto legacy = try_parse_outlook_dt(text)) return WallTime{*legacy, std::nullopt};
  return std::nullopt;
}

// "+HH:MM" or "-HH:MM".
std::string offset_text(std::chrono::minutes offset) {
  const auto minutes = offset.count();
  const auto magnitude = minutes < 0 ? -minutes : minutes;
  std::ostringstream text;
  text << (minutes < 0 ? '-' : '+') << std::setfill('0') << std::setw(2) << magnitude / 60 << ':'
       << std::setw(2) << magnitude % 60;
  return text.str();
}

// ---- Rows ----

// Classic Outlook writes "missing value" where a field has none.
std::string clean(std::string text) { return text == "missing value" ? std::string() : text; }
std::string clean(const std::optional<std::string>& field) { return clean(text_or_empty(field)); }
std::string clean(const Nullable<std::string>& field) { return clean(text_or_empty(field)); }

std::optional<std::string> unless_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

bool is_occurrence(const std::string& key, const OutlookEvent& event) {
  // Occurrences generated from a series carry their master's flags, so the key tells them apart.
  return flag(event.is_occurrence) || key.find(OCCURRENCE_KEY_MARK) != std::string::npos;
}

std::string attendees_text(const std::vector<OutlookAttendee>& attendees) {
  Json list = Json::array();
  for (std::size_t index = 0; index < attendees.size() && index < MAX_CACHED_ATTENDEES; ++index) {
    const OutlookAttendee& attendee = attendees[index];
    list.push_back({{"email", clean(attendee.email)},
                    {"name", clean(attendee.name)},
                    {"role", clean(attendee.role)},
                    {"status", clean(attendee.status)}});
  }
  // A name that is not valid UTF-8 must not cost the whole snapshot.
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <typename Map>
const typename Map::mapped_type* find_by_key(const Map& values, const std::string& key) {
  const auto found = values.find(key);
  return found == values.end() ? nullptr : &found->second;
}

struct RowTimes {
  std::string start;
  std::string end;
};

std::optional<RowTimes> row_times(const OutlookEvent& event) {
  const bool all_day = flag(event.all_day);
  auto start = to_iso(event.start_time, all_day);
  auto end = to_iso(event.end_time, all_day);
  if (!start || !end) return std::nullopt;
  return RowTimes{std::move(*start), std::move(*end)};
}

EventCacheRow build_row(std::string_view pair_id, const KeyedEvents::Entry& entry,
                        RowTimes times, const SnapshotState& state,
                        const std::string& captured_at) {
  const OutlookEvent& event = *entry.event;
  const Mapping* mapping = find_by_key(state.mappings, entry.key);
  const std::vector<OutlookAttendee> no_attendees;
  const std::vector<OutlookAttendee>& attendees = event.attendees ? *event.attendees : no_attendees;

  EventCacheRow row;
  row.pair_id = std::string(pair_id);
  row.outlook_id = entry.key;
  row.subject = clean(event.subject);
  if (row.subject->empty()) row.subject = "(no subject)";
  row.location = clean(event.location);
  row.description = "";  // Outlook records carry none
  row.start_time = std::move(times.start);
  row.end_time = std::move(times.end);
  row.all_day = flag(event.all_day);
  row.timezone = unless_empty(clean(event.timezone));
  row.is_private = flag(event.is_private);
  const std::string free_busy = ascii_lower(clean(event.free_busy));
  row.free_busy = free_busy.empty() ? "busy" : free_busy;
  row.is_occurrence = is_occurrence(entry.key, event);
  row.organizer = clean(event.organizer);
  row.attendees = attendees_text(attendees);
  row.attendee_count = static_cast<std::int64_t>(attendees.size());
  row.has_reminder = flag(event.has_reminder);
  row.reminder_minutes = event.reminder_minutes.value_or(0);
  row.modified = text_or_empty(event.modified);
  row.cancelled = flag(event.cancelled);

  CacheStatus status = detail::status_for({.event = &event,
                                           .is_occurrence = row.is_occurrence,
                                           .mapping = mapping,
                                           .error = find_by_key(state.errors, entry.key),
                                           .previous = find_by_key(state.previous_rows, entry.key),
                                           .include_recurring = state.include_recurring,
                                           .hidden = state.hidden.contains(entry.key),
                                           .drift = find_by_key(state.drift, entry.key)});
  row.status = std::move(status.status);
  row.status_detail = std::move(status.detail);
  if (mapping) {
    row.google_event_id = mapping->google_event_id;
    row.synced_at = mapping->synced_at;
  }
  row.captured_at = captured_at;
  return row;
}

// Everything build_row makes a row of, the capture time aside: a row whose inputs are those of
// the stored row is that row, and need not be made again. Never 0.
std::uint64_t row_inputs(std::string_view pair_id, const KeyedEvents::Entry& entry,
                         const SnapshotState& state) {
  const OutlookEvent& event = *entry.event;
  Fingerprint inputs;
  inputs.add(pair_id).add(entry.key).add(event.subject).add(event.location);
  inputs.add(event.start_time).add(event.end_time).add(event.all_day);
  inputs.add(text_or_empty(event.timezone)).add(event.is_private).add(event.free_busy);
  inputs.add(event.is_occurrence).add(event.organizer).add(event.has_reminder);
  inputs.add(event.reminder_minutes).add(event.modified).add(event.cancelled);
  if (event.attendees) {
    inputs.add(static_cast<std::int64_t>(event.attendees->size()));
    for (const OutlookAttendee& attendee : *event.attendees) {
      inputs.add(attendee.email).add(attendee.name).add(attendee.role).add(attendee.status);
    }
  } else {
    inputs.add("no attendees");
  }
  if (const Mapping* mapping = find_by_key(state.mappings, entry.key)) {
    inputs.add(mapping->google_event_id).add(mapping->synced_at).add(mapping->outlook_modified);
  } else {
    inputs.add("not mapped");
  }
  const std::string* error = find_by_key(state.errors, entry.key);
  inputs.add(error ? std::optional<std::string>(*error) : std::nullopt);
  if (const CachedRowDigest* previous = find_by_key(state.previous_rows, entry.key);
      previous && previous->error) {
    inputs.add(previous->error_token).add(previous->error_detail);
  } else {
    inputs.add("no earlier error");
  }
  const DriftKind* drift = find_by_key(state.drift, entry.key);
  inputs.add(drift ? std::optional<int>(static_cast<int>(*drift)) : std::nullopt);
  inputs.add(state.include_recurring).add(state.hidden.contains(entry.key));
  return inputs.value() | 1;
}

// ---- Hiding ----

bool has_google_calendar(const SyncPair& pair) {
  return pair.google_calendar_id && !pair.google_calendar_id->empty();
}

std::string cached_subject(SyncDB& db, const std::string& pair_id, const std::string& key) {
  const std::optional<EventCacheRow> row = db.get_cached_event(pair_id, key);
  if (!row || !row->subject || row->subject->empty()) return "(no subject)";
  return *row->subject;
}

// Deletes the Google copy and then the mapping. Returns the note for the row when the deletion
// failed; the mapping stays then, so the next sync deletes the copy.
std::optional<std::string> remove_google_copy(SyncDB& db, const SyncPair& pair,
                                              const Mapping& mapping, const std::string& subject,
                                              GoogleCalendar& google, const LogFunction& log) {
  try {
    // False means the copy is gone already, which is what hiding wants.
    google.delete_event(*pair.google_calendar_id, mapping.google_event_id);
  } catch (const std::exception& error) {
    const std::string failure = error.what();
    db.add_log("error", subject, failure);
    log("ERROR removing hidden '" + subject + "': " + failure);
    return "Hidden, but Google removal failed: " + failure + ". The next sync will retry.";
  }
  db.delete_mapping(mapping.outlook_id, pair.id);
  db.add_log("hidden", subject, "Removed from Google; hidden by user");
  log("Hidden and removed from Google: " + subject);
  return std::nullopt;
}

// A run that stopped between inserting a copy and mapping it, or whose insert answer never came,
// left the copy untracked; it still has the event's fixed id and the job's source marker, by which
// it is found. An event under that id without the marker is not ours and stays. Returns whether a
// copy was removed; a failure is logged, since most unmapped events never had a copy at all.
bool remove_untracked_copy(SyncDB& db, const SyncPair& pair, const std::string& key,
                           const std::string& subject, GoogleCalendar& google,
                           const LogFunction& log) {
  const std::string identity = source_identity(pair.id, key);
  const std::string copy_id = copy_event_id(identity);
  try {
    const std::optional<GoogleEvent> copy = google.get_event(*pair.google_calendar_id, copy_id);
    if (!copy || copy->value("status", "") == "cancelled" || source_marker(*copy) != identity) {
      return false;
    }
    // Conditional, so that a copy changed since it was read is not removed unseen.
    google.delete_native_event(*pair.google_calendar_id, copy_id, copy->value("etag", ""));
  } catch (const std::exception& error) {
    db.add_log("error", subject, error.what());
    log("ERROR removing hidden '" + subject + "': " + error.what());
    return false;
  }
  db.add_log("hidden", subject, "Removed from Google; hidden by user");
  log("Hidden and removed from Google: " + subject);
  return true;
}

void hide(SyncDB& db, const SyncPair& pair, const std::string& key, const std::string& subject,
          GoogleCalendar* google, const LogFunction& log) {
  db.hide_event(key, subject, pair.id);
  std::optional<std::string> note;
  const bool can_reach_google = google && has_google_calendar(pair);
  if (const std::optional<Mapping> mapping = db.get_mapping(key, pair.id); !mapping) {
    if (!can_reach_google || !remove_untracked_copy(db, pair, key, subject, *google, log)) {
      db.add_log("hidden", subject, "Hidden by user");
    }
  } else if (can_reach_google) {
    note = remove_google_copy(db, pair, *mapping, subject, *google, log);
  } else {
    note = "Hidden. Its Google copy will be removed on the next sync.";
  }
  db.update_cached_status(pair.id, key, "hidden", note.value_or(HIDDEN_BY_YOU));
}

void unhide(SyncDB& db, const SyncPair& pair, const std::string& key, const std::string& subject) {
  db.unhide_event(key, pair.id);
  db.add_log("unhidden", subject, "Will sync to Google on the next run");
  db.update_cached_status(pair.id, key, "pending", NOT_YET_SYNCED);
}

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json attendee_list(const std::optional<std::string>& text) {
  if (!text || text->empty()) return Json::array();
  Json list = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return list.is_array() ? list : Json::array();
}

}  // namespace

KeyedEvents::KeyedEvents(const OutlookEventMap& events) {
  entries_.reserve(events.size());
  for (const auto& [key, event] : events) entries_.push_back({key, &event});
}

KeyedEvents::KeyedEvents(const std::vector<OutlookEvent>& events) {
  entries_.reserve(events.size());
  for (const OutlookEvent& event : events) entries_.push_back({event.id_text(), &event});
}

std::optional<std::string> to_iso(const std::optional<std::string>& value, bool all_day) {
  if (!value) return std::nullopt;
  const std::string_view text = trim(*value);
  if (text.empty()) return std::nullopt;
  const std::optional<WallTime> wall = read_time(text);
  if (!wall) return std::nullopt;
  if (all_day) return iso_wall_date(date::floor<date::days>(wall->time)) + "T00:00:00";
  std::string iso = iso_wall_time(wall->time);
  if (wall->offset) iso += offset_text(*wall->offset);
  return iso;
}

namespace {

CacheStatus drift_status(DriftKind kind) {
  if (kind == DriftKind::deleted) {
    return {DELETED_IN_GOOGLE, "Deleted in Google after Mirolet copied it."};
  }
  return {CHANGED_IN_GOOGLE, "Edited in Google after Mirolet copied it."};
}

std::map<std::string, DriftKind> drift_by_key(SyncDB& db, std::string_view pair_id) {
  std::map<std::string, DriftKind> drift;
  for (const DriftFinding& finding : db.get_drift(pair_id)) {
    drift.emplace(finding.outlook_id, finding.kind);
  }
  return drift;
}

}  // namespace

namespace detail {

CacheStatus status_for(const StatusFacts& facts) {
  const OutlookEvent& event = *facts.event;
  const std::string token = text_or_empty(event.modified);
  // An error of an earlier run sticks while the event keeps the token it failed with.
  const bool earlier_error_stands =
      facts.previous && facts.previous->error && facts.previous->error_token == token;

  // 1. The user's choice comes first; an error can then only be the failed removal of the copy.
  if (facts.hidden) {
    if (facts.error) return {"error", "Could not remove from Google: " + *facts.error};
    return {"hidden", HIDDEN_BY_YOU};
  }
  // 2. A cancelled event is never copied.
  if (flag(event.cancelled)) return {"skipped", "Cancelled in Outlook"};
  // 3. The job leaves series out.
  if (facts.is_occurrence && !facts.include_recurring) {
    return {"skipped", "Recurring occurrences are excluded by this job"};
  }
  // 4. This run failed on the event.
  if (facts.error) return {"error", *facts.error};
  // 5. Copied before: what the last check of Google found of the copy comes first; else a copy
  // with the current token is current, whatever an earlier run said.
  if (facts.mapping && facts.drift) return drift_status(*facts.drift);
  if (facts.mapping) {
    if (text_or_empty(facts.mapping->outlook_modified) == token) return {"synced", std::nullopt};
    if (earlier_error_stands) return {"error", facts.previous->error_detail};
    return {"pending", CHANGED_IN_OUTLOOK};
  }
  // 6. Never copied.
  if (earlier_error_stands) return {"error", facts.previous->error_detail};
  return {"pending", NOT_YET_SYNCED};
}

}  // namespace detail

namespace {

// The row of an event, unless its times cannot be read: the view places every row by its times,
// and one without them cannot be shown.
std::optional<EventCacheRow> build_cache_row(std::string_view pair_id,
                                             const KeyedEvents::Entry& entry,
                                             const SnapshotState& state,
                                             const std::string& captured_at) {
  std::optional<RowTimes> times = row_times(*entry.event);
  if (!times) return std::nullopt;
  return build_row(pair_id, entry, std::move(*times), state, captured_at);
}

std::string capture_time(std::chrono::system_clock::time_point now) {
  return format_local_time(now, "%Y-%m-%dT%H:%M:%S");
}

}  // namespace

std::vector<EventCacheRow> build_cache_rows(std::string_view pair_id, const KeyedEvents& events,
                                            const SnapshotState& state,
                                            std::chrono::system_clock::time_point now) {
  const std::string captured_at = capture_time(now);
  std::vector<EventCacheRow> rows;
  rows.reserve(events.entries().size());
  for (const KeyedEvents::Entry& entry : events.entries()) {
    if (std::optional<EventCacheRow> row = build_cache_row(pair_id, entry, state, captured_at)) {
      rows.push_back(std::move(*row));
    }
  }
  return rows;
}

std::size_t store_snapshot(SyncDB& db, std::string_view pair_id, const KeyedEvents& events,
                           bool include_recurring, const EventErrors& errors,
                           std::optional<MappingsRead> mappings) {
  SnapshotState state;
  for (Mapping& mapping : mappings ? db.current_mappings(pair_id, std::move(*mappings))
                                   : db.get_all_mappings(pair_id)) {
    std::string key = mapping.outlook_id;
    state.mappings.emplace(std::move(key), std::move(mapping));
  }
  state.previous_rows = db.take_row_digests(pair_id);
  state.hidden = db.get_hidden_ids(pair_id);
  state.drift = drift_by_key(db, pair_id);
  state.errors = errors;
  state.include_recurring = include_recurring;

  // Most runs change few rows or none: only those are made and written again. The digests were
  // taken before the writing began, which holds because the service runs one job's snapshots one
  // at a time (under its sync lock).
  const std::string captured_at = capture_time(std::chrono::system_clock::now());
  SyncDB::EventCacheWriter writer = db.write_event_cache(pair_id);
  RowDigests digests;
  digests.reserve(events.entries().size());
  for (const KeyedEvents::Entry& entry : events.entries()) {
    const std::uint64_t inputs = row_inputs(pair_id, entry, state);
    const auto previous = state.previous_rows.find(entry.key);
    if (previous != state.previous_rows.end() && previous->second.inputs == inputs) {
      digests.insert(state.previous_rows.extract(previous));
      continue;
    }
    std::optional<EventCacheRow> row = build_cache_row(pair_id, entry, state, captured_at);
    if (!row) continue;
    CachedRowDigest digest = row_digest(*row);
    digest.inputs = inputs;
    // The capture time is no part of a digest: every row takes the new one anyway.
    if (previous == state.previous_rows.end() || previous->second.content != digest.content) {
      writer.write(*row);
    }
    if (previous != state.previous_rows.end()) state.previous_rows.erase(previous);
    digests.emplace(entry.key, std::move(digest));
  }
  for (const auto& [outlook_id, gone] : state.previous_rows) writer.remove(outlook_id);
  const std::size_t count = digests.size();
  writer.commit(captured_at, std::move(digests));
  return count;
}

void show_google_drift(SyncDB& db, std::string_view pair_id) {
  const std::map<std::string, DriftKind> drift = drift_by_key(db, pair_id);
  for (const EventCacheRow& row : db.get_cached_events(std::string(pair_id))) {
    const bool drifted = row.status == CHANGED_IN_GOOGLE || row.status == DELETED_IN_GOOGLE;
    const auto found = drift.find(row.outlook_id);
    // Only rows of copied events take a finding, as the snapshot's rules give it.
    if (found != drift.end() && (drifted || row.status == "synced" || row.status == "pending")) {
      const CacheStatus status = drift_status(found->second);
      db.update_cached_status(pair_id, row.outlook_id, status.status, status.detail);
    } else if (found == drift.end() && drifted) {
      // The copy was found as written again: the row is what the mapping says.
      const std::optional<Mapping> mapping = db.get_mapping(row.outlook_id, pair_id);
      if (mapping && mapping->outlook_modified == text_or_empty(row.modified)) {
        db.update_cached_status(pair_id, row.outlook_id, "synced");
      } else {
        db.update_cached_status(pair_id, row.outlook_id, "pending",
                                std::string(CHANGED_IN_OUTLOOK));
      }
    }
  }
}

OutlookWindowRead OutlookCalendarWindow::read_window(const OutlookWindowRequest& request,
                                                     const LogFunction& log) {
  return collect_outlook_events(outlook_, request, log, std::chrono::system_clock::now());
}

std::size_t refresh_pair_cache(SyncDB& db, const SyncPair& pair,
                                              OutlookWindowSource& outlook,
                                              const LogFunction& log) {
  if (const auto problem = sync_pair_problem(pair)) throw AppError::bad_request(*problem);
  if (!pair.outlook_calendar_id) {
    throw AppError::bad_request("This job has no Outlook calendar selected.");
  }
  OutlookWindowRequest request;
  request.outlook_calendar_id = *pair.outlook_calendar_id;
  request.days_back = static_cast<int>(pair.days_back);
  request.days_ahead = static_cast<int>(pair.days_ahead);
  request.include_recurring = pair.include_recurring;
  const OutlookWindowRead read = outlook.read_window(request, or_silent(log));
  return store_snapshot(db, pair.id, read.events, pair.include_recurring);
}

Json serialize_row(const EventCacheRow& row) {
  Json event = Json::object();
  event["pair_id"] = row.pair_id;
  event["outlook_id"] = row.outlook_id;
  event["subject"] = optional_text(row.subject);
  event["location"] = optional_text(row.location);
  event["description"] = optional_text(row.description);
  event["start_time"] = optional_text(row.start_time);
  event["end_time"] = optional_text(row.end_time);
  event["all_day"] = row.all_day;
  event["timezone"] = optional_text(row.timezone);
  event["is_private"] = row.is_private;
  event["free_busy"] = optional_text(row.free_busy);
  event["is_occurrence"] = row.is_occurrence;
  event["organizer"] = optional_text(row.organizer);
  event["attendees"] = attendee_list(row.attendees);
  event["attendee_count"] = row.attendee_count;
  event["has_reminder"] = row.has_reminder;
  event["reminder_minutes"] = row.reminder_minutes;
  event["modified"] = optional_text(row.modified);
  event["cancelled"] = row.cancelled;
  event["status"] = row.status;
  event["status_detail"] = optional_text(row.status_detail);
  event["google_event_id"] = optional_text(row.google_event_id);
  event["synced_at"] = optional_text(row.synced_at);
  event["captured_at"] = row.captured_at;
  return event;
}

std::optional<Json> set_event_hidden(SyncDB& db, const SyncPair& pair,
                                     std::string_view outlook_key, bool hidden,
                                     GoogleCalendar* google, const LogFunction& log) {
  const std::string key(outlook_key);
  const std::string subject = cached_subject(db, pair.id, key);
  if (hidden) {
    hide(db, pair, key, subject, google, or_silent(log));
  } else {
    unhide(db, pair, key, subject);
  }
  const std::optional<EventCacheRow> row = db.get_cached_event(pair.id, key);
  if (!row) return std::nullopt;
  return serialize_row(*row);
}

}  // namespace tavrin
