// The calendars of the fake Google service and their events, kept in memory with the rules of
// Google's events collection: ids unique per calendar for good (deleted events stay as
// "cancelled"), an ETag that changes on every write, If-Match preconditions, access through the
// calendar list of each account, and listings by time window with recurring series expanded.
// Thread-safe: one mutex guards every calendar and event.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "event_time.h"

namespace fake_google {

struct CalendarSeed {
  std::string id;
  std::string summary;
  bool primary = false;
  std::string time_zone = "UTC";
  std::string access_role = "owner";  // "owner", "writer" or "reader"
};

// Who acts: an account through the API, bound by its calendar list, or the admin API, which
// reaches every calendar and changes events behind the client's back.
struct Actor {
  std::optional<std::string> account;

  static Actor admin() { return {}; }
  static Actor of(std::string email) { return {std::move(email)}; }
};

struct EventQuery {
  std::optional<Instant> time_min;
  std::optional<Instant> time_max;
  bool single_events = false;
  bool show_deleted = false;
  std::vector<std::pair<std::string, std::string>> private_properties;
  std::vector<std::pair<std::string, std::string>> shared_properties;
  std::string order_by;       // "", "startTime" or "updated"
  std::string response_zone;  // empty: the calendar's zone
};

struct CalendarInfo {
  std::string id;
  std::string summary;
  std::string time_zone;
  std::string access_role;
  std::string etag;
  std::string updated;
};

struct EventListing {
  CalendarInfo calendar;
  std::vector<nlohmann::ordered_json> items;
};

// The If-Match header of a write, when one was sent.
using Precondition = std::optional<std::string>;

class CalendarStore {
 public:
  CalendarStore();
  ~CalendarStore();
  CalendarStore(const CalendarStore&) = delete;
  CalendarStore& operator=(const CalendarStore&) = delete;

  // Puts `seed` on the calendar list of `email`, creating the calendar when it is new (a
  // calendar id seeded for two accounts is one calendar shared by both). Throws AppError (400)
  // for a seed that cannot be.
  void grant(const std::string& email, const CalendarSeed& seed);
  // The calendar list entries of `email`, in the order they were granted.
  std::vector<nlohmann::ordered_json> calendar_list(const std::string& email) const;

  // Events API. Calendar ids may be "primary" for an account; event resources are answered as
  // Google renders them in `response_zone` (empty: the calendar's zone). Errors are thrown as
  // GoogleApiError with Google's codes and reasons.
  nlohmann::ordered_json insert_event(const Actor& actor, const std::string& calendar_id,
                                      const nlohmann::ordered_json& body);
  nlohmann::ordered_json get_event(const Actor& actor, const std::string& calendar_id,
                                   const std::string& event_id,
                                   const std::string& response_zone) const;
  nlohmann::ordered_json update_event(const Actor& actor, const std::string& calendar_id,
                                      const std::string& event_id,
                                      const nlohmann::ordered_json& body,
                                      const Precondition& if_match);
  nlohmann::ordered_json patch_event(const Actor& actor, const std::string& calendar_id,
                                     const std::string& event_id,
                                     const nlohmann::ordered_json& patch,
                                     const Precondition& if_match);
  void delete_event(const Actor& actor, const std::string& calendar_id,
                    const std::string& event_id, const Precondition& if_match);
  EventListing list_events(const Actor& actor, const std::string& calendar_id,
                           const EventQuery& query) const;
  // events.move: the event leaves `calendar_id` for `destination` with its id, a new ETag and the
  // destination as organizer, and is answered from there. Both calendars must be writable by the
  // actor; only events of type "default" move.
  nlohmann::ordered_json move_event(const Actor& actor, const std::string& calendar_id,
                                    const std::string& event_id, const std::string& destination);

  // Admin API: every event of a calendar as stored (series not expanded, cancelled included),
  // and the removal of an event for good, as Google does "eventually" with deleted events.
  std::vector<nlohmann::ordered_json> all_events(const std::string& calendar_id) const;
  void purge_event(const std::string& calendar_id, const std::string& event_id);

 private:
  struct State;
  mutable std::mutex mutex_;  // guards *state_
  std::unique_ptr<State> state_;
};

}  // namespace fake_google
