/*
 * Implements the in-memory calendar service: calendars hold events as JSON resources, and grants
 * tie accounts to calendars with a role. A typical event call takes the mutex, resolves actor and
 * calendar id through State::open, finds the event, checks a built copy with check_and_normalise,
 * stores it, stamps it with touch and answers what render_event makes of it. Listings go through
 * collect_event, which expands series, and are then sorted. State and the helpers take no lock
 * themselves and hand out pointers and references into the maps, so they may be used only while a
 * public method holds the mutex. That mutex is not recursive, so public methods must not call one
 * another.
 */
#include "calendar_store.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>

#include <nlohmann/json.hpp>

#include "event_resource.h"
#include "google_errors.h"
#include "recurrence.h"
#include "util/app_error.h"
#include "util/random.h"

namespace fake_google {
namespace {

using nlohmann::ordered_json;
using std::chrono::system_clock;

// A series without end, listed without timeMax, is expanded this far past the window's start.
constexpr auto kOpenEndedHorizon = std::chrono::days{730};

// The resource is the source of truth and span is derived from it with the calendar's time zone.
// Whoever replaces the times or the recurrence, or puts the event in another calendar, has to
// compute span again, as update_event, patch_event and move_event do; otherwise listings would
// filter and sort on old times.
struct StoredEvent {
  ordered_json resource;  // as Google keeps it: start and end as they were written
  EventSpan span;
  std::uint64_t order = 0;  // listings without orderBy keep the order of insertion

  // The const operator[] does not create a missing key, so a resource must have a status before
  // this is asked.
  bool is_cancelled() const { return resource["status"] == "cancelled"; }
  bool is_series() const { return resource.contains("recurrence"); }
};

// Events are keyed by their id and include cancelled ones, which is what keeps a deleted id taken.
// The etag and updated members follow the latest write to an event, so they change even though
// summary and time zone stay as they were seeded.
struct Calendar {
  std::string id;
  std::string summary;
  std::string time_zone;
  std::map<std::string, StoredEvent> events;
  std::string etag;
  std::string updated;
};

// One account's view of a calendar. The role sits here and not on Calendar, so two accounts can
// share a calendar with different rights. The calendar_id must be a key of State::calendars,
// because it is looked up with at().
struct Grant {
  std::string calendar_id;
  std::string access_role;
  bool primary = false;
  std::string etag;
};

bool can_write(const std::string& access_role) {
  return access_role == "owner" || access_role == "writer";
}

std::string now_stamp() { return format_stamp(system_clock::now()); }

// One event or instance found for a listing, with what orderBy sorts on.
struct Listed {
  // For an expanded instance this is its own start. For a series listed as a whole it is the start
  // of the series, even when the instance that matched the window is much later.
  Instant start;
  std::string updated;
  std::uint64_t order;
  ordered_json resource;
};

// True when every wanted pair is present with exactly that value, so an empty list accepts any
// event. A missing extendedProperties or kind is replaced by an empty object and fails at the
// contains test, which has to come first because the const operator[] needs an existing key.
bool has_properties(const ordered_json& event, const char* kind,
                    const std::vector<std::pair<std::string, std::string>>& wanted) {
  for (const auto& [name, value] : wanted) {
    const auto properties = event.value("extendedProperties", ordered_json::object());
    const auto map = properties.value(kind, ordered_json::object());
    if (!map.contains(name) || map[name] != value) return false;
  }
  return true;
}

// Both bounds are exclusive and a missing bound accepts everything on its side. An event from
// 10:00 to 11:00 is left out by a time_min of 11:00 and by a time_max of 10:00, but kept by a
// time_min of 10:59.
bool overlaps(Instant start, Instant end, const EventQuery& query) {
  return (!query.time_min || end > *query.time_min) && (!query.time_max || start < *query.time_max);
}

// Google's precondition: the ETag exactly as it was answered, quotes included, or "*".
void check_precondition(const StoredEvent& event, const Precondition& if_match) {
  // Without a header the write goes ahead. The stored ETag carries the quotes that next_etag puts
  // around it, so plain string comparison is enough.
  if (if_match && *if_match != "*" && *if_match != event.resource["etag"]) {
    throw precondition_failed();
  }
}

}  // namespace

// Holds what the mutex guards. Both counters are shared by all calendars, so an ETag or an
// insertion number is not handed out twice, even when an event moves between calendars.
struct CalendarStore::State {
  std::map<std::string, Calendar> calendars;
  std::map<std::string, std::vector<Grant>> grants;  // by account e-mail
  std::uint64_t last_etag = 0;
  std::uint64_t next_order = 0;

  // A quoted number that grows with every write, like Google's: "\"3346892308754000\"".
  std::string next_etag() {
    const auto micros = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(
            system_clock::now().time_since_epoch())
            .count());
    // Taking at least last_etag + 1 keeps the numbers growing when two writes fall into the same
    // microsecond or the clock is set back. With last_etag at 1000, a clock reading of 1000 gives
    // 1001, and a later reading of 900 still gives 1002.
    last_etag = std::max(micros, last_etag + 1);
    return "\"" + std::to_string(last_etag) + "\"";
  }

  // The calendar an actor means, with the actor's access role; "primary" is the account's
  // primary calendar. A calendar the account cannot see is not found, as with Google.
  std::pair<Calendar*, std::string> open(const Actor& actor, const std::string& calendar_id,
                                         bool for_write) {
    // The admin actor has no calendar list: it is treated as owner of whatever exists, and
    // "primary" is looked up like any other id instead of being an alias.
    if (!actor.account) {
      const auto found = calendars.find(calendar_id);
      if (found == calendars.end()) throw not_found();
      return {&found->second, "owner"};
    }
    const auto account = grants.find(*actor.account);
    if (account == grants.end()) throw not_found();
    // The role is tested only after the calendar has matched, so a reader who tries to write is
    // told that writer access is required, while a calendar missing from the list is simply not
    // found. With grants for A and a primary B, both "B" and "primary" lead to B.
    for (const Grant& grant : account->second) {
      if (grant.calendar_id == calendar_id || (calendar_id == "primary" && grant.primary)) {
        if (for_write && !can_write(grant.access_role)) throw writer_access_required();
        return {&calendars.at(grant.calendar_id), grant.access_role};
      }
    }
    throw not_found();
  }

  // The last step of a write to an event. The calendar takes over the very same ETag and stamp, so
  // the two agree after each write. Call it after the resource is complete, since it overwrites
  // etag and updated in it.
  void touch(Calendar& calendar, StoredEvent& event) {
    event.resource["etag"] = next_etag();
    event.resource["updated"] = now_stamp();
    calendar.etag = event.resource["etag"];
    calendar.updated = event.resource["updated"];
  }
};

namespace {

// A stored event by id, or the instance of a series that the id names (instances are answered
// but cannot be changed one by one here).
StoredEvent& find_event(Calendar& calendar, const std::string& event_id) {
  // An exact id wins over an instance id. Only when there is none is each series asked whether the
  // id names one of its instances, which separates an unsupported request from an unknown id.
  const auto found = calendar.events.find(event_id);
  if (found != calendar.events.end()) return found->second;
  for (auto& [series_id, event] : calendar.events) {
    if (event.is_series() &&
        Series(event.resource, event.span, calendar.time_zone)
            .start_of_instance(series_id, event_id)) {
      throw unsupported_by_fake("Changing one instance of a recurring event");
    }
  }
  throw not_found();
}

// The reading counterpart of find_event: instances are not stored, so the one asked for is built
// from its series at the moment of the call. Series that are cancelled are searched as well, in
// line with get_event, which also answers cancelled events.
ordered_json find_instance(const Calendar& calendar, const std::string& event_id,
                           const std::string& zone) {
  for (const auto& [series_id, event] : calendar.events) {
    if (!event.is_series()) continue;
    const Series series(event.resource, event.span, calendar.time_zone);
    if (const auto start = series.start_of_instance(series_id, event_id)) {
      return render_event(series.instance(event.resource, *start, calendar.id), zone);
    }
  }
  throw not_found();
}

// Checks the event as it would be stored, its series rules included, and completes it.
EventSpan check_and_normalise(ordered_json& resource, const Calendar& calendar) {
  const EventSpan span = check_event(resource, calendar.time_zone);
  if (resource.contains("recurrence") && !resource["recurrence"].is_null()) {
    // The object is built only so that its constructor can refuse a bad recurrence, and is then
    // dropped. Doing it before anything is stored keeps such a series from failing later, in the
    // middle of a listing. A null recurrence counts as none.
    Series(resource, span, calendar.time_zone);
  }
  normalise_event(resource);
  return span;
}

// Appends zero, one or many entries for one stored event: a single event gives at most one, a
// series gives one per matching instance with single_events and at most one without.
void collect_event(const Calendar& calendar, const StoredEvent& event, const EventQuery& query,
                   std::vector<Listed>& listed) {
  const std::string& zone =
      query.response_zone.empty() ? calendar.time_zone : query.response_zone;
  // The filter looks at the stored resource, so the instances of a series pass or fail together.
  if (!has_properties(event.resource, "private", query.private_properties) ||
      !has_properties(event.resource, "shared", query.shared_properties)) {
    return;
  }
  if (!event.is_series()) {
    if (event.is_cancelled() && !query.show_deleted) return;
    if (!overlaps(event.span.start, event.span.end, query)) return;
    listed.push_back({event.span.start, event.resource["updated"], event.order,
                      render_event(event.resource, zone)});
    return;
  }
  // With singleEvents Google lists the instances of live series only; without, the series
  // itself when one of its instances falls into the window.
  if (event.is_cancelled() && (query.single_events || !query.show_deleted)) return;
  const Series series(event.resource, event.span, calendar.time_zone);
  // Without time_max the expansion needs an artificial end, counted from the later of the series
  // start and time_min. A series that began on 2020-01-01, listed from 2024-01-01, is expanded up
  // to 2025-12-31; counting from the series start would stop before the window even opens.
  const Instant until =
      query.time_max.value_or(std::max(event.span.start, query.time_min.value_or(event.span.start)) +
                              kOpenEndedHorizon);
  for (const Instant start : series.starts_before(until)) {
    // The horizon limits only the starts from above, so instances that ended before time_min still
    // have to be dropped here. One that began earlier but is still running at time_min is kept.
    if (!overlaps(start, series.end_of(start), query)) continue;
    if (!query.single_events) {
      listed.push_back({event.span.start, event.resource["updated"], event.order,
                        render_event(event.resource, zone)});
      // One instance in the window is enough to list the series, and going on would list it again
      // for each further match.
      return;
    }
    listed.push_back({start, event.resource["updated"], event.order,
                      render_event(series.instance(event.resource, start, calendar.id), zone)});
  }
}

// The map is sorted by id, so insertion order has to be restored from the order numbers. The
// pointers refer to the map's own entries and hold only while the lock is held and none of those
// entries is erased.
std::vector<const StoredEvent*> in_insertion_order(const Calendar& calendar) {
  std::vector<const StoredEvent*> events;
  for (const auto& [id, event] : calendar.events) events.push_back(&event);
  std::sort(events.begin(), events.end(),
            [](const StoredEvent* a, const StoredEvent* b) { return a->order < b->order; });
  return events;
}

CalendarInfo info_of(const Calendar& calendar, const std::string& access_role) {
  return {calendar.id,   calendar.summary, calendar.time_zone, access_role,
          calendar.etag, calendar.updated};
}

void check_seed(const CalendarSeed& seed) {
  if (seed.id.empty()) throw tavrin::AppError("A calendar needs an id.", 400);
  if (!is_known_time_zone(seed.time_zone)) {
    throw tavrin::AppError("Unknown time zone " + seed.time_zone + ".", 400);
  }
  if (seed.access_role != "owner" && seed.access_role != "writer" && seed.access_role != "reader") {
    throw tavrin::AppError("access_role must be owner, writer or reader.", 400);
  }
}

}  // namespace

// Constructor and destructor are defined here because State is incomplete in the header, and
// unique_ptr needs the whole type to delete it.
CalendarStore::CalendarStore() : state_(std::make_unique<State>()) {}
CalendarStore::~CalendarStore() = default;

// Can be repeated for the same account and calendar: the later seed then replaces role and primary
// flag. The seed is checked before the lock is taken and before anything changes.
void CalendarStore::grant(const std::string& email, const CalendarSeed& seed) {
  check_seed(seed);
  std::lock_guard lock(mutex_);
  auto& grants = state_->grants[email];
  if (seed.primary) {
    for (const Grant& grant : grants) {
      // The calendar being seeded is exempt, so a primary calendar can be granted again. To make
      // another one primary, the current one must first be granted again without the flag.
      if (grant.primary && grant.calendar_id != seed.id) {
        throw tavrin::AppError(email + " has a primary calendar already.", 400);
      }
    }
  }
  // Only the first seed of an id sets summary and time zone. A later seed for another account
  // shares the calendar as it stands, and its own summary and zone are not used.
  if (!state_->calendars.contains(seed.id)) {
    const std::string etag = state_->next_etag();
    state_->calendars[seed.id] = {seed.id, seed.summary, seed.time_zone, {}, etag, now_stamp()};
  }
  // An existing grant is overwritten in place, which keeps its position in the calendar list and
  // leaves at most one grant per calendar for open to find.
  const auto existing = std::find_if(grants.begin(), grants.end(), [&](const Grant& grant) {
    return grant.calendar_id == seed.id;
  });
  const Grant grant{seed.id, seed.access_role, seed.primary, state_->next_etag()};
  if (existing == grants.end()) {
    grants.push_back(grant);
  } else {
    *existing = grant;
  }
}

std::vector<ordered_json> CalendarStore::calendar_list(const std::string& email) const {
  std::lock_guard lock(mutex_);
  std::vector<ordered_json> entries;
  const auto account = state_->grants.find(email);
  if (account == state_->grants.end()) return entries;
  for (const Grant& grant : account->second) {
    // The lookup cannot miss, because grant creates the calendar before it adds the entry and
    // calendars are not removed again.
    const Calendar& calendar = state_->calendars.at(grant.calendar_id);
    ordered_json entry{{"kind", "calendar#calendarListEntry"},
                       {"etag", grant.etag},
                       {"id", calendar.id},
                       {"summary", calendar.summary},
                       {"timeZone", calendar.time_zone},
                       {"selected", true},
                       {"accessRole", grant.access_role},
                       {"defaultReminders", ordered_json::array()}};
    // Google leaves booleans that hold their default out: only the primary entry says so.
    if (grant.primary) entry["primary"] = true;
    entries.push_back(std::move(entry));
  }
  return entries;
}

ordered_json CalendarStore::insert_event(const Actor& actor, const std::string& calendar_id,
                                         const ordered_json& body) {
  if (!body.is_object()) throw parse_error();
  std::lock_guard lock(mutex_);
  Calendar& calendar = *state_->open(actor, calendar_id, true).first;

  std::string id;
  // A null id is treated like a missing one, and an id is then generated.
  if (body.contains("id") && !body["id"].is_null()) {
    if (!body["id"].is_string() || !is_valid_event_id(body["id"].get<std::string>())) {
      throw bad_request("Invalid resource id value.");
    }
    id = body["id"].get<std::string>();
    // Ids are unique for good: a deleted event keeps its id as long as it is kept.
    if (calendar.events.contains(id)) throw duplicate_id();
  } else {
    id = tavrin::random_hex(13);
  }

  const std::string now = now_stamp();
  // The members are laid down in the order in which they are to appear, since ordered_json keeps
  // insertion order. The empty etag only reserves its place until touch fills it in.
  ordered_json resource{{"kind", "calendar#event"},
                        {"etag", ""},
                        {"id", id},
                        {"status", "confirmed"},
                        {"htmlLink", event_html_link(id, calendar.id)},
                        {"created", now.substr(0, 19) + ".000Z"},
                        {"updated", now}};
  // The second argument is true for the admin actor, which has no account. The copied members may
  // replace the defaults set above, such as the status.
  const ordered_json writable = writable_members(body, !actor.account);
  for (const auto& [name, value] : writable.items()) resource[name] = value;
  const std::string creator = actor.account.value_or(calendar.id);
  // Creator and organizer are filled in only when the copied members did not bring them. The
  // creator is the acting account, or the calendar itself when the admin inserts.
  if (!resource.contains("creator")) resource["creator"] = {{"email", creator}};
  if (!resource.contains("organizer")) {
    resource["organizer"] = {{"email", calendar.id}, {"displayName", calendar.summary}};
  }
  // Set after the body's members have been copied, so a value from the body cannot survive for
  // either of these two.
  resource["iCalUID"] = id + "@google.com";
  resource["sequence"] = 0;
  StoredEvent event{std::move(resource), {}, state_->next_order++};
  // Runs on the local event before it goes into the map, so a refused body leaves the calendar as
  // it was. The order number it used up is merely skipped, which does not disturb the sorting.
  event.span = check_and_normalise(event.resource, calendar);
  state_->touch(calendar, event);
  const auto& stored = calendar.events[id] = std::move(event);
  return render_event(stored.resource, calendar.time_zone);
}

ordered_json CalendarStore::get_event(const Actor& actor, const std::string& calendar_id,
                                      const std::string& event_id,
                                      const std::string& response_zone) const {
  std::lock_guard lock(mutex_);
  const Calendar& calendar = *state_->open(actor, calendar_id, false).first;
  // An empty response_zone means the calendar's own zone.
  const std::string& zone = response_zone.empty() ? calendar.time_zone : response_zone;
  // Cancelled events are answered too: get always returns them.
  const auto found = calendar.events.find(event_id);
  if (found != calendar.events.end()) return render_event(found->second.resource, zone);
  return find_instance(calendar, event_id, zone);
}

// The replacement is built apart from the stored event and swapped in only once it has passed the
// checks, so a refused update changes nothing. The event keeps its place in insertion order.
ordered_json CalendarStore::update_event(const Actor& actor, const std::string& calendar_id,
                                         const std::string& event_id, const ordered_json& body,
                                         const Precondition& if_match) {
  if (!body.is_object()) throw parse_error();
  std::lock_guard lock(mutex_);
  Calendar& calendar = *state_->open(actor, calendar_id, true).first;
  StoredEvent& event = find_event(calendar, event_id);
  check_precondition(event, if_match);

  // A full replacement: what the body leaves out goes back to its default, status included,
  // so an update restores a cancelled event.
  ordered_json resource;
  for (const char* name : {"kind", "etag", "id"}) resource[name] = event.resource[name];
  resource["status"] = "confirmed";
  for (const char* name : {"htmlLink", "created", "updated"}) resource[name] = event.resource[name];
  const ordered_json writable = writable_members(body, !actor.account);
  // Members that are neither here nor in the lists of names are lost. A body without recurrence
  // therefore turns a series into a single event.
  for (const auto& [name, value] : writable.items()) resource[name] = value;
  // These four fall back to the stored values instead of a default, because they belong to the
  // event's identity and history and not to what a client has to resend.
  for (const char* name : {"creator", "organizer", "iCalUID", "sequence"}) {
    if (!resource.contains(name)) resource[name] = event.resource[name];
  }
  const EventSpan span = check_and_normalise(resource, calendar);
  event.resource = std::move(resource);
  event.span = span;
  state_->touch(calendar, event);
  return render_event(event.resource, calendar.time_zone);
}

ordered_json CalendarStore::patch_event(const Actor& actor, const std::string& calendar_id,
                                        const std::string& event_id, const ordered_json& patch,
                                        const Precondition& if_match) {
  if (!patch.is_object()) throw parse_error();
  std::lock_guard lock(mutex_);
  Calendar& calendar = *state_->open(actor, calendar_id, true).first;
  StoredEvent& event = find_event(calendar, event_id);
  check_precondition(event, if_match);

  // Google's patch is a JSON merge: objects merge member by member, arrays are replaced whole,
  // null removes a member.
  ordered_json resource = event.resource;
  resource.merge_patch(writable_members(patch, !actor.account));
  const EventSpan span = check_and_normalise(resource, calendar);
  event.resource = std::move(resource);
  event.span = span;
  state_->touch(calendar, event);
  return render_event(event.resource, calendar.time_zone);
}

void CalendarStore::delete_event(const Actor& actor, const std::string& calendar_id,
                                 const std::string& event_id, const Precondition& if_match) {
  std::lock_guard lock(mutex_);
  Calendar& calendar = *state_->open(actor, calendar_id, true).first;
  StoredEvent& event = find_event(calendar, event_id);
  // Tested before the precondition: deleting an event twice answers that it is already deleted,
  // even when the ETag sent is out of date.
  if (event.is_cancelled()) throw already_deleted();
  check_precondition(event, if_match);
  // The organizer's copy keeps its details, so that the event can be restored.
  event.resource["status"] = "cancelled";
  state_->touch(calendar, event);
}

EventListing CalendarStore::list_events(const Actor& actor, const std::string& calendar_id,
                                        const EventQuery& query) const {
  std::lock_guard lock(mutex_);
  const auto [calendar, access_role] = state_->open(actor, calendar_id, false);
  std::vector<Listed> listed;
  for (const StoredEvent* event : in_insertion_order(*calendar)) {
    collect_event(*calendar, *event, query, listed);
  }

  // Both sorts are stable, so entries that tie stay in insertion order. That is also the final
  // order when order_by is neither of these two values.
  if (query.order_by == "startTime") {
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Listed& a, const Listed& b) { return a.start < b.start; });
  } else if (query.order_by == "updated") {
    // The stamps are compared as text. Instances of one series share the stamp of their series and
    // so keep the order in which they were expanded.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Listed& a, const Listed& b) { return a.updated < b.updated; });
  }
  EventListing listing{info_of(*calendar, access_role), {}};
  for (auto& item : listed) listing.items.push_back(std::move(item.resource));
  return listing;
}

ordered_json CalendarStore::move_event(const Actor& actor, const std::string& calendar_id,
                                       const std::string& event_id,
                                       const std::string& destination) {
  std::lock_guard lock(mutex_);
  // Both calendars are opened for writing before anything is changed, so a missing right on either
  // side stops the move at the start.
  Calendar& source = *state_->open(actor, calendar_id, true).first;
  Calendar& target = *state_->open(actor, destination, true).first;
  // Looks only among stored ids, so an id that names an instance of a series is answered as not
  // found.
  const auto found = source.events.find(event_id);
  if (found == source.events.end() || found->second.is_cancelled()) throw not_found();
  if (found->second.resource.value("eventType", "default") != "default") {
    throw bad_request("Event type cannot be moved.");
  }
  // A move onto the same calendar is not a write: the event is answered with its ETag and order
  // unchanged. This must come before the duplicate test, which would otherwise find the event
  // itself.
  if (&source == &target) return render_event(found->second.resource, target.time_zone);
  // A cancelled event in the destination blocks its id as well, since it is still in the map.
  if (target.events.contains(event_id)) throw duplicate_id();
  StoredEvent event = std::move(found->second);
  // Google keeps nothing of a moved event in its source: a get there answers 404.
  source.events.erase(found);
  // The source loses an event without being passed to touch, so its ETag and stamp are renewed by
  // hand. The destination gets a later ETag of its own further down.
  source.etag = state_->next_etag();
  source.updated = now_stamp();
  event.resource["organizer"] = {{"email", target.id}, {"displayName", target.summary}};
  event.resource["htmlLink"] = event_html_link(event_id, target.id);
  // The span is computed again because it depends on the calendar's time zone, which may differ in
  // the destination.
  event.span = check_and_normalise(event.resource, target);
  // A new number places the event last in the destination's insertion order, as if it had just
  // been inserted there.
  event.order = state_->next_order++;
  state_->touch(target, event);
  const auto& stored = target.events[event_id] = std::move(event);
  return render_event(stored.resource, target.time_zone);
}

std::vector<ordered_json> CalendarStore::all_events(const std::string& calendar_id) const {
  std::lock_guard lock(mutex_);
  const Calendar& calendar = *state_->open(Actor::admin(), calendar_id, false).first;
  std::vector<ordered_json> answer;
  for (const StoredEvent* event : in_insertion_order(calendar)) {
    answer.push_back(render_event(event->resource, calendar.time_zone));
  }
  return answer;
}

// Unlike delete_event this removes the entry itself, cancelled or not, so the id can be inserted
// again afterwards. Only stored ids count; an instance id is not found.
void CalendarStore::purge_event(const std::string& calendar_id, const std::string& event_id) {
  std::lock_guard lock(mutex_);
  Calendar& calendar = *state_->open(Actor::admin(), calendar_id, true).first;
  if (calendar.events.erase(event_id) == 0) throw not_found();
}

}  // namespace fake_google
