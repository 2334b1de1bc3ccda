#include "native_sync.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <unordered_set>

#include "platform/time_zone.h"
#include "sync_db.h"
#include "util/app_error.h"

namespace tavrin::native_sync {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view NATIVE_ID_PREFIX = "hx:";
constexpr const char* LOG_DETAIL = "New Outlook local reader";
constexpr const char* COMPARED_MEMBERS[] = {"summary",    "location",     "start",     "end",
                                            "visibility", "transparency", "reminders", "attendees"};

// ---- Comparison ----

const date::time_zone& local_iana_zone() { return *date::locate_zone(local_iana_timezone()); }

std::string text_or(const Json& object, const char* name, const std::string& fallback) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string() || found->get<std::string>().empty()) {
    return fallback;
  }
  return found->get<std::string>();
}

// A wall time without offset means the machine's zone, as it does in the bodies we build.
std::optional<double> instant_seconds(const std::string& text) {
  if (const auto instant = parse_iso_instant(text)) return seconds_since_1970(*instant);
  std::istringstream stream(text);
  LocalTime wall;
  stream >> date::parse("%FT%T", wall);
  if (stream.fail() || stream.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return seconds_since_1970(local_iana_zone().to_sys(wall, date::choose::earliest));
}

// The instant of a timed moment, the date of an all-day one; null when neither can be read.
Json comparable_moment(const Json& moment) {
  if (!moment.is_object()) return nullptr;
  if (const auto date_time = moment.find("dateTime");
      date_time != moment.end() && date_time->is_string()) {
    const auto seconds = instant_seconds(date_time->get<std::string>());
    return seconds ? Json(*seconds) : Json(*date_time);  // unreadable text: compared as text
  }
  if (const auto day = moment.find("date"); day != moment.end()) return *day;
  return nullptr;
}

Json comparable_reminders(const Json& reminders) {
  const auto use_default = reminders.find("useDefault");
  std::vector<std::pair<std::string, std::int64_t>> overrides;
  if (const auto list = reminders.find("overrides"); list != reminders.end() && list->is_array()) {
    for (const Json& entry : *list) {
      overrides.emplace_back(text_or(entry, "method", ""), entry.value("minutes", std::int64_t{0}));
    }
  }
  std::sort(overrides.begin(), overrides.end());
  return Json::array(
      {use_default != reminders.end() && use_default->is_boolean() && use_default->get<bool>(),
       overrides});
}

std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

Json comparable_attendees(const Json& attendees) {
  std::vector<std::tuple<std::string, std::string, bool>> people;
  if (attendees.is_array()) {
    for (const Json& attendee : attendees) {
      const auto optional = attendee.find("optional");
      people.emplace_back(
          lower_case(text_or(attendee, "email", "")), text_or(attendee, "displayName", ""),
          optional != attendee.end() && optional->is_boolean() && optional->get<bool>());
    }
  }
  std::sort(people.begin(), people.end());
  Json list = Json::array();
  for (const auto& [email, name, optional] : people) list.push_back({email, name, optional});
  return list;
}

// ---- Planning ----

struct Window {
  Instant start;
  Instant end;
};

// The job's days around now, counted in the local calendar (the time of day is kept across a
// change of daylight saving time).
Window window_at(std::chrono::system_clock::time_point now, const NativeJob& job) {
  const date::time_zone& zone = local_iana_zone();
  const SyncWindow local = window_around(now, zone, job.days_back, job.days_ahead);
  return {zone.to_sys(local.start, date::choose::earliest),
          zone.to_sys(local.end, date::choose::earliest)};
}

void check_binding(const std::optional<NativeSource>& binding,
                   const std::map<std::string, Mapping>& mappings, std::int64_t calendar_id) {
  if (binding && binding->calendar_id != calendar_id) {
    throw AppError::bad_request(
        "This job is mapped to a different source calendar. Its Google mappings must be migrated "
        "before changing sources.");
  }
  if (!binding && !mappings.empty()) {
    throw AppError::bad_request(
        "Existing Google mappings need a reviewed native identity migration before this job can "
        "sync.");
  }
}

std::vector<OutlookEvent> considered_events(std::vector<OutlookEvent> events,
                                            bool include_recurring) {
  if (!include_recurring) {
    std::erase_if(events, [](const OutlookEvent& event) { return flag(event.is_occurrence); });
  }
  std::unordered_set<std::string> ids;
  for (const OutlookEvent& event : events) {
    if (!ids.insert(event.id_text()).second) {
      throw AppError::unavailable(
          "Outlook returned ambiguous event identities; no Google events were changed.");
    }
  }
  return events;
}

// What the rules look at for one event.
struct EventFacts {
  bool hidden = false;
  bool tracked = false;  // mapped, or its own copy found in Google
  bool cancelled = false;
  bool delete_removed = false;
  const GoogleEvent* current = nullptr;  // the live (not cancelled) copy, if any
  const GoogleEvent* wanted = nullptr;   // none for hidden and cancelled events
};

struct Decision {
  Action action;
  const char* reason;
};

// The rules in the order they apply; the first that fits decides.
Decision decide(const EventFacts& facts) {
  // The user hid the event: its copy goes, and no copy is ever made.
  if (facts.hidden) {
    return facts.tracked ? Decision{Action::remove, "hidden by the user"}
                         : Decision{Action::skip, "hidden by the user, never copied"};
  }
  // Only an explicit cancellation in Outlook deletes, and only when the job deletes.
  if (facts.cancelled) {
    return facts.tracked && facts.delete_removed
               ? Decision{Action::remove, "cancelled in Outlook"}
               : Decision{Action::keep, "cancelled in Outlook, copy kept"};
  }
  // A live copy is written only when it differs from what Outlook says.
  if (facts.current) {
    return matches_wanted(*facts.current, *facts.wanted)
               ? Decision{Action::keep, "Google copy is up to date"}
               : Decision{Action::update, "Google copy differs"};
  }
  // No live copy: make one. Its fixed id finds a copy an interrupted run left without mapping.
  return {Action::create, "no live Google copy"};
}

// The job's own live copy of an unmapped event, as listed: left by a run that stopped between
// inserting it and writing its mapping.
const GoogleEvent* unmapped_copy(const std::map<std::string, GoogleEvent>& listed,
                                 const std::string& pair_id, const OutlookEvent& event) {
  const std::string identity = source_identity(pair_id, event.id_text());
  const auto found = listed.find(copy_event_id(identity));
  if (found == listed.end() || source_marker(found->second) != identity) return nullptr;
  return &found->second;
}

// The mapped copy as Google has it now; nothing when it is gone or deleted.
std::optional<GoogleEvent> current_copy(GoogleCalendar& google, const std::string& calendar_id,
                                        const std::map<std::string, GoogleEvent>& listed,
                                        const std::string& google_id) {
  std::optional<GoogleEvent> copy;
  if (const auto found = listed.find(google_id); found != listed.end()) {
    copy = found->second;
  } else {
    copy = google.get_event(calendar_id, google_id);  // e.g. a copy now outside the window
  }
  if (copy && copy->value("status", "") == "cancelled") copy.reset();
  return copy;
}

std::optional<std::string> etag_of(const GoogleEvent& event) {
  const auto etag = event.find("etag");
  if (etag == event.end() || !etag->is_string() || etag->get<std::string>().empty()) {
    return std::nullopt;
  }
  return etag->get<std::string>();
}

std::vector<std::string> warnings_for(std::int64_t preserved_legacy_count, bool delete_removed) {
  std::vector<std::string> warnings;
  if (preserved_legacy_count > 0) {
    warnings.push_back(std::to_string(preserved_legacy_count) +
                       " unmatched Legacy Google events are preserved for review.");
  }
  if (delete_removed) {
    warnings.emplace_back(
        "Missing cache entries are preserved; only explicit Outlook cancellations can be deleted.");
  }
  return warnings;
}

// Cancellations pass the deletion guard; removals of hidden events are the user's own choice.
void guard_cancellations(Proposal& proposal, const std::set<std::string>& hidden,
                         const std::vector<HeldDeletion>& answers, const GuardBasis& basis) {
  std::vector<ProposedDeletion> proposed;
  for (const ActionItem& item : proposal.actions) {
    if (item.action == Action::remove && !hidden.contains(item.event.id_text())) {
      proposed.push_back({item.event.id_text(), item.event.subject});
    }
  }
  proposal.deletions = review_deletions(proposed, answers, basis);
  const std::set<std::string> allowed(proposal.deletions.to_delete.begin(),
                                      proposal.deletions.to_delete.end());
  for (ActionItem& item : proposal.actions) {
    const std::string outlook_id = item.event.id_text();
    if (item.action == Action::remove && !hidden.contains(outlook_id) &&
        !allowed.contains(outlook_id)) {
      item.action = Action::keep;
      item.reason = "cancelled in Outlook, deletion held for review";
    }
  }
}

// ---- Applying ----

std::string capitalised(std::string_view word) {
  std::string text(word);
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// Carries out the items of one proposal and counts them in the result.
class ItemRunner {
 public:
  ItemRunner(GoogleCalendar& google, SyncDB& db, const Proposal& proposal, SyncResult& result)
      : google_(google),
        db_(db),
        proposal_(proposal),
        result_(result),
        guarded_(proposal.deletions.to_delete.begin(), proposal.deletions.to_delete.end()) {}

  // Throws when the item fails; true when it changed Google (create, update, delete).
  bool run(const ActionItem& item, const std::string& title) {
    const std::string outlook_id = item.event.id_text();
    switch (item.action) {
      case Action::remove:
        if (item.current) {
          const std::optional<Mapping> before = db_.get_mapping(outlook_id, proposal_.pair_id);
          google_.delete_native_event(proposal_.google_calendar_id, item.google_id.value(),
                                      item.etag.value());
          journal({JournalKind::deleted, outlook_id, item.google_id.value(), title, std::nullopt,
                   item.current->dump(), before});
        }
        db_.delete_mapping(outlook_id, proposal_.pair_id);
        if (guarded_.contains(outlook_id)) {
          record_deletion_done(db_, proposal_.pair_id, proposal_.deletions, outlook_id);
        }
        count(result_.deleted, result_.deleted_titles, title);
        return true;
      case Action::update: {
        const std::optional<Mapping> before = db_.get_mapping(outlook_id, proposal_.pair_id);
        const GoogleEvent updated =
            google_.patch_native_event(proposal_.google_calendar_id, item.google_id.value(),
                                       item.body.value(), item.etag.value());
        journal({JournalKind::updated, outlook_id, item.google_id.value(), title, etag_of(updated),
                 item.current.value().dump(), before});
        remember(item, item.google_id.value(), title);
        count(result_.updated, result_.updated_titles, title);
        return true;
      }
      case Action::create: {
        const std::optional<Mapping> before = db_.get_mapping(outlook_id, proposal_.pair_id);
        std::string etag;
        const std::string google_id = create_copy(item, etag);
        journal({JournalKind::inserted, outlook_id, google_id, title, etag, std::nullopt, before});
        remember(item, google_id, title);
        count(result_.created, result_.created_titles, title);
        return true;
      }
      case Action::keep:
        // Writing the mapping again records when the copy was last confirmed (synced_at); an
        // adopted copy gets its first mapping, so that a reset can find it.
        if (item.google_id && (item.adopted || !flag(item.event.cancelled))) {
          remember(item, *item.google_id, title);
        }
        ++result_.skipped;
        return false;
      case Action::skip:
        ++result_.skipped;
        return false;
    }
    return false;
  }

 private:
  void journal(const JournalEntry& entry) { db_.journal_write(proposal_.pair_id, entry); }

  std::string create_copy(const ActionItem& item, std::string& etag) {
    const GoogleEvent body = marked_copy(
        item.body.value(), source_identity(proposal_.pair_id, item.event.id_text()));
    // A mapped event whose copy is gone lost it to the user; an unmapped one can only have lost
    // it to the job (hidden, cancelled, reset), so a deleted copy of it comes back.
    const DeletedCopy deleted = item.google_id ? DeletedCopy::refuse : DeletedCopy::restore;
    return google_.create_native_event(proposal_.google_calendar_id, body, deleted, &etag);
  }

  void remember(const ActionItem& item, const std::string& google_id, const std::string& title) {
    db_.upsert_mapping(item.event.id_text(), google_id, text_or_empty(item.event.modified), title,
                       proposal_.pair_id);
  }

  static void count(std::int64_t& counter, std::vector<std::string>& titles,
                    const std::string& title) {
    ++counter;
    titles.push_back(title);
  }

  GoogleCalendar& google_;
  SyncDB& db_;
  const Proposal& proposal_;
  SyncResult& result_;
  const std::set<std::string> guarded_;  // removals that passed the guard; the rest were hidden
};

}  // namespace

std::string_view action_name(Action action) {
  switch (action) {
    case Action::create:
      return "create";
    case Action::update:
      return "update";
    case Action::remove:
      return "delete";
    case Action::keep:
      return "keep";
    case Action::skip:
      return "skip";
  }
  return "skip";
}

Json comparable(const GoogleEvent& event) {
  Json form = Json::object();
  // Google leaves empty texts out of its answers: absent and empty are the same.
  form["summary"] = text_or(event, "summary", "");
  form["location"] = text_or(event, "location", "");
  for (const char* name : {"start", "end"}) {
    if (const auto moment = event.find(name); moment != event.end()) {
      form[name] = comparable_moment(*moment);
    }
  }
  form["visibility"] = text_or(event, "visibility", "default");
  form["transparency"] = text_or(event, "transparency", "opaque");
  if (const auto reminders = event.find("reminders");
      reminders != event.end() && reminders->is_object()) {
    form["reminders"] = comparable_reminders(*reminders);
  }
  // Google leaves an empty attendee list out of its answers: absent and empty are the same.
  const auto attendees = event.find("attendees");
  form["attendees"] = comparable_attendees(attendees != event.end() ? *attendees : Json());
  return form;
}

bool matches_wanted(const GoogleEvent& current, const GoogleEvent& wanted) {
  const Json have = comparable(current);
  const Json want = comparable(wanted);
  return std::all_of(std::begin(COMPARED_MEMBERS), std::end(COMPARED_MEMBERS),
                     [&](const char* name) {
                       if (!wanted.contains(name)) return true;
                       return have.value(name, Json()) == want.value(name, Json());
                     });
}

Proposal plan(SnapshotSource& outlook, GoogleCalendar& google, SyncDB& db, const NativeJob& job,
              std::chrono::system_clock::time_point now) {
  const Window window = window_at(now, job);
  NativeSelection selection = outlook.get_snapshot(job.calendar_id, window.start, window.end);

  std::map<std::string, Mapping> mappings;
  for (Mapping& mapping : db.get_all_mappings(job.pair_id)) {
    std::string key = mapping.outlook_id;
    mappings.emplace(std::move(key), std::move(mapping));
  }
  const std::set<std::string> hidden = db.get_hidden_ids(job.pair_id);
  const std::optional<NativeSource> binding = db.native_source(job.pair_id);
  check_binding(binding, mappings, job.calendar_id);

  const std::vector<OutlookEvent> events =
      considered_events(std::move(selection.events), job.include_recurring);
  std::vector<std::optional<GoogleEvent>> wanted(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!flag(events[i].cancelled) && !hidden.contains(events[i].id_text())) {
      wanted[i] = build_event_body(events[i], job.copy_attendees);
    }
  }

  const std::map<std::string, GoogleEvent> listed =
      google.list_events(job.google_calendar_id, date::floor<std::chrono::seconds>(window.start),
                         date::ceil<std::chrono::seconds>(window.end));

  Proposal proposal{job.pair_id, job.calendar_id, job.google_calendar_id, {}, !binding, 0, {}, {}};
  for (std::size_t i = 0; i < events.size(); ++i) {
    const OutlookEvent& event = events[i];
    const auto mapping = mappings.find(event.id_text());
    std::optional<std::string> google_id;
    std::optional<GoogleEvent> current;
    bool adopted = false;
    if (mapping != mappings.end()) {
      google_id = mapping->second.google_event_id;
      current = current_copy(google, job.google_calendar_id, listed, *google_id);
    } else if (const GoogleEvent* copy = unmapped_copy(listed, job.pair_id, event)) {
      google_id = text_or(*copy, "id", "");
      current = *copy;
      adopted = true;
    }
    const EventFacts facts{hidden.contains(event.id_text()),
                           google_id.has_value(),
                           flag(event.cancelled),
                           job.delete_removed,
                           current ? &*current : nullptr,
                           wanted[i] ? &*wanted[i] : nullptr};
    const Decision decision = decide(facts);
    const std::optional<std::string> etag = current ? etag_of(*current) : std::nullopt;
    // A change without the revision it applies to could overwrite someone's edit.
    if (current && !etag &&
        (decision.action == Action::update || decision.action == Action::remove)) {
      throw AppError("Google did not return a revision for an event; sync stopped.");
    }
    proposal.actions.push_back({decision.action, decision.reason, event, google_id, adopted,
                                std::move(wanted[i]), etag, std::move(current), std::nullopt});
  }

  // The job's copies: those it maps, and its own that a lost mapping left to be adopted.
  const auto adopted = std::count_if(proposal.actions.begin(), proposal.actions.end(),
                                     [](const ActionItem& item) { return item.adopted; });
  guard_cancellations(proposal, hidden, db.get_held_deletions(job.pair_id),
                      guard_basis(db, job.pair_id,
                                  static_cast<std::int64_t>(mappings.size()) + adopted,
                                  job.deletion_guard_percent));
  proposal.preserved_legacy_count =
      std::count_if(mappings.begin(), mappings.end(),
                    [](const auto& entry) { return !entry.first.starts_with(NATIVE_ID_PREFIX); });
  proposal.warnings = warnings_for(proposal.preserved_legacy_count, job.delete_removed);
  return proposal;
}

SyncResult& apply_plan(GoogleCalendar& google, SyncDB& db, Proposal& proposal, SyncResult& result,
                       const LogFunction& log, const StopRequested& stop_requested) {
  const auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  // Bound before the first Google write, so a copy never exists for an unbound job.
  if (proposal.bind_source) db.bind_native_source(proposal.pair_id, proposal.calendar_id);
  record_review(db, proposal.pair_id, proposal.deletions);
  for (const std::string& warning : proposal.warnings) say(warning);

  ItemRunner runner(google, db, proposal, result);
  for (ActionItem& item : proposal.actions) {
    if (item.action != Action::keep && item.action != Action::skip) {
      end_run_if_stopping(stop_requested);
    }
    const std::string title = text_or_empty(item.event.subject);
    const std::string_view word = action_name(item.action);
    try {
      if (runner.run(item, title)) {
        say(capitalised(word) + ": " + title);
        db.add_log(word, title, std::string(LOG_DETAIL));
      }
    } catch (const std::exception& error) {
      end_run_if_stopped_or_revoked(error);
      item.error = error.what();
      result.errors.push_back(capitalised(word) + " " + title + ": " + error.what());
      db.add_log("error", title, std::string(error.what()));
    }
  }
  return result;
}

}  // namespace tavrin::native_sync
