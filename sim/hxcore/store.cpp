/*
 * Turns a JSON store file into a graph of objects that answer selectors. load_store parses the
 * file and StoreBuilder walks it in a fixed order, accounts, then calendars, then appointments,
 * because a later entry finds an earlier one by its id. Optional members go through helpers that
 * treat null as missing and throw StoreError on a wrong type. The root leads to the calendars and
 * to a view that works out range queries when they are asked. The objects copy what they need, so
 * the parsed document can go once the build ends.
 */
#include "store.h"

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include <date/date.h>
#include <date/tz.h>
#include <nlohmann/json.hpp>

namespace hxsim {
namespace {

using Json = nlohmann::json;
using Micros = std::chrono::sys_time<std::chrono::microseconds>;

[[noreturn]] void bad(const std::string& what) { throw StoreError("store: " + what); }

template <typename T>
T field(const Json& object, const char* name, T fallback) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return fallback;
  try {
    return found->get<T>();
  } catch (const Json::exception&) {
    bad(std::string("member ") + name + " has the wrong type");
  }
}

const Json& list(const Json& object, const char* name) {
  // Static, so that the reference returned for a missing list outlives the call. Otherwise the
  // reference points into the parsed document, which must outlive its use.
  static const Json empty = Json::array();
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return empty;
  if (!found->is_array()) bad(std::string("member ") + name + " is not a list");
  return *found;
}

// "2026-01-05T09:00:00Z", with an optional fraction, or with an offset instead of Z.
Value date_value(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::monostate{};
  if (!found->is_string()) bad(std::string("member ") + name + " is not a date text");
  std::string text = found->get<std::string>();
  // The Z is cut off and the rest read as UTC; without a Z an offset is required.
  // "2026-01-05T10:00:00+01:00" becomes 09:00 UTC, which is returned as 1767603600 seconds.
  const bool utc = !text.empty() && text.back() == 'Z';
  if (utc) text.pop_back();
  std::istringstream stream(text);
  Micros instant;
  stream >> date::parse(utc ? "%FT%T" : "%FT%T%Ez", instant);
  if (stream.fail()) bad(std::string("member ") + name + " is not an ISO 8601 date: " + found->get<std::string>());
  return Date{static_cast<double>(instant.time_since_epoch().count()) / 1e6};
}

// Keeps a missing text apart from an empty one: the first is nil, the second is Text.
Value text_value(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return std::monostate{};
  if (!found->is_string()) bad(std::string("member ") + name + " is not text");
  return Text{found->get<std::string>()};
}

std::string bytes_of_hex(const std::string& hex) {
  // Checked up front because std::stoi would accept a sign or a leading space in a pair and stop
  // quietly at a bad second character. "0aFF" gives the two bytes 10 and 255, and an empty string
  // gives no bytes.
  if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    bad("server_id is not hex");
  }
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// An HxCore collection: an object whose `items` is an array.
Object* collection(World& world, const std::string& class_name, std::vector<Object*> items) {
  Object* made = world.make(class_name);
  made->define_property("items", world.make_array(std::move(items)));
  return made;
}

Object* object_id(World& world, const std::string& id) {
  Object* made = world.make("HxObjectId");
  made->define_property("description", Text{id});
  return made;
}

// What a range query needs of an appointment, taken out once so that it need not send selectors to
// each. The times are UTC seconds as stored, all-day ones too, since the zone is known only when a
// query comes.
struct Placed {
  Object* appointment;
  double start;
  double end;
  bool all_day;
};

double seconds_of(const Value& value) { return std::get<Date>(value).seconds; }

// All-day appointments are stored at UTC midnight; a range query places them at midnight of the
// asked zone, as Outlook shows them.
double placed_in_zone(double utc_seconds, const date::time_zone& zone) {
  // Only the calendar date survives this step; the time of day is floored away. 1767571200 is
  // 2026-01-05 00:00 UTC: in a zone one hour ahead its local midnight is 1767567600, in one five
  // hours behind it is 1767589200.
  const auto utc = date::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(utc_seconds)));
  const date::local_days day{date::year_month_day{std::chrono::floor<date::days>(utc)}};
  // A clock change can make midnight occur twice or not at all, and to_sys without a choice would
  // throw. choose::earliest takes the first of two and, where there is none, the moment of the
  // change.
  return static_cast<double>(zone.to_sys(day, date::choose::earliest).time_since_epoch().count());
}

Object* appointments_view(World& world, std::vector<Placed> appointments) {
  Object* view = world.make("HxAppointmentsView");
  view->journaled = true;
  std::vector<Object*> all;
  for (const Placed& placed : appointments) all.push_back(placed.appointment);
  // Both closures own copies of the list, so the view stays as built, and each call hands out a
  // new array.
  view->define("loadAllItems", [&world, all](const Arguments&) -> Value { return world.make_array(all); });
  view->define("loadItemsByRange:timeZoneIdForAllDayAppts:",
               [&world, appointments](const Arguments& arguments) -> Value {
                 Object* interval = object_argument(arguments, 0);
                 if (!interval || interval->class_name() != "NSDateInterval") {
                   throw Raised("argument 1 is not an NSDateInterval");
                 }
                 const double from = std::get<Date>(interval->send("startDate", {})).seconds;
                 const double to = std::get<Date>(interval->send("endDate", {})).seconds;
                 const date::time_zone* zone = nullptr;
                 try {
                   // Raised is itself a std::runtime_error, so the catch below also takes an
                   // argument that is not text; reading it again there raises the fitting message,
                   // "argument 2 is not an NSString".
                   zone = date::locate_zone(text_argument(arguments, 1));
                 } catch (const std::runtime_error&) {
                   throw Raised("unknown time zone " + text_argument(arguments, 1));
                 }
                 // Everything that touches the range, boundaries included: the caller decides.
                 std::vector<Object*> found;
                 for (const Placed& placed : appointments) {
                   const double start = placed.all_day ? placed_in_zone(placed.start, *zone) : placed.start;
                   // Start and end are placed separately, so an all-day event on the day of a
                   // one-hour clock change spans 23 or 25 hours, like the local day it covers.
                   const double end = placed.all_day ? placed_in_zone(placed.end, *zone) : placed.end;
                   // For a range from 100 to 200, an appointment from 50 to 100 is found and one
                   // from 50 to 99 is not; one that starts at 200 is found too.
                   if (start <= to && end >= from) found.push_back(placed.appointment);
                 }
                 return world.make_array(found);
               });
  return view;
}

Object* attendee(World& world, const Json& entry) {
  Object* made = world.make("HxAttendee");
  made->define_property("emailAddress", text_value(entry, "email"));
  made->define_property("displayName", text_value(entry, "name"));
  made->define_property("type", field<std::int64_t>(entry, "type", 0));
  return made;
}

std::vector<Object*> attendees(World& world, const Json& entries) {
  std::vector<Object*> made;
  for (const Json& entry : entries) made.push_back(attendee(world, entry));
  return made;
}

// Builds one store. The maps tie ids in the file to finished objects and serve only while
// building; the objects belong to the world and stay there even if a later entry throws.
class StoreBuilder {
 public:
  explicit StoreBuilder(World& world) : world_(world) {}

  Object* build(const Json& store) {
    // Needed because a lookup in a JSON value that is not an object finds nothing: a file holding
    // only [] would otherwise load as an empty store.
    if (!store.is_object()) bad("not a JSON object");
    for (const Json& account : list(store, "accounts")) add_account(account);
    std::vector<Object*> calendars;
    for (const Json& calendar : list(store, "calendars")) calendars.push_back(add_calendar(calendar));
    std::vector<Placed> appointments;
    for (const Json& appointment : list(store, "appointments")) appointments.push_back(add_appointment(appointment));

    Object* calendar_root = world_.make("HxCalendarRoot");
    calendar_root->define_property("calendars", collection(world_, "HxCalendarCollection", calendars));
    calendar_root->define_property("appointmentsView", appointments_view(world_, std::move(appointments)));
    Object* root = world_.make("HxRoot");
    root->define_property("calendar", calendar_root);
    root->define_property("storeGeneration", field<std::int64_t>(store, "store_generation", 0));
    return root;
  }

 private:
  void add_account(const Json& entry) {
    const std::string id = field<std::string>(entry, "id", "");
    if (id.empty()) bad("an account has no id");
    Object* range = world_.make("HxAppointmentCacheRange");
    range->define_property("start", date_value(entry, "cache_start"));
    range->define_property("end", date_value(entry, "cache_end"));
    Object* account_calendar = world_.make("HxAccountCalendar");
    account_calendar->define_property("appointmentCacheRange", range);
    account_calendar->define_property("calendarsInitialSyncDone",
                                      field<bool>(entry, "calendars_initial_sync_done", true));
    std::vector<Object*> errors;
    for (const Json& message : list(entry, "errors")) {
      Object* error = world_.make("HxAccountError");
      // An error that is not text is kept as its JSON form, so the number 5 reads as "5".
      error->define_property("message", Text{message.is_string() ? message.get<std::string>() : message.dump()});
      errors.push_back(error);
    }
    Object* account = world_.make("HxAccount");
    account->define_property("emailAddress", text_value(entry, "email_address"));
    account->define_property("calendar", account_calendar);
    account->define_property("errors", collection(world_, "HxAccountErrorCollection", errors));
    // The root does not list accounts, so one is reached only through a calendar that names it. If
    // an id is repeated, calendars get the last account that has it.
    accounts_[id] = account;
  }

  Object* add_calendar(const Json& entry) {
    const std::string id = field<std::string>(entry, "object_id", "");
    if (id.empty()) bad("a calendar has no object_id");
    Object* calendar = world_.make("HxCalendar");
    const std::string account_id = field<std::string>(entry, "account", "");
    const auto account = accounts_.find(account_id);
    // Naming no account is allowed and gives nil; a name that matches none is an error. This check
    // also guards the read of account->second below, which happens only for a non-empty id.
    if (!account_id.empty() && account == accounts_.end()) bad("calendar " + id + " names an unknown account");
    calendar->define_property("account", account_id.empty() ? Value{} : Value{account->second});
    calendar->define_property("serverId", Bytes{bytes_of_hex(field<std::string>(entry, "server_id", ""))});
    calendar->define_property("displayName", text_value(entry, "display_name"));
    calendar->define_property("view_CalendarState", field<std::int64_t>(entry, "view_state", 0));
    calendar->define_property("capabilities_CanRead", field<std::int64_t>(entry, "can_read", 1));
    calendar->define_property("objectId", object_id(world_, id));
    calendars_[id] = calendar;
    return calendar;
  }

  Placed add_appointment(const Json& entry) {
    const Value start = date_value(entry, "start");
    const Value end = date_value(entry, "end");
    // Both ends are required: the range query compares them, and seconds_of at the end of this
    // method throws on anything but a date.
    if (std::holds_alternative<std::monostate>(start) || std::holds_alternative<std::monostate>(end)) {
      bad("an appointment has no start or end");
    }
    Object* range = world_.make("HxTimeRange");
    range->define_property("start", start);
    range->define_property("end", end);

    Object* appointment = world_.make("HxAppointment");
    const std::string calendar_id = field<std::string>(entry, "calendar", "");
    const auto calendar = calendars_.find(calendar_id);
    // An unknown or missing calendar gives nil here, whereas add_calendar rejects an unknown
    // account; the appointment still joins the view.
    appointment->define_property("calendar", calendar == calendars_.end() ? Value{} : Value{calendar->second});
    appointment->define_property("globalObjectId", text_value(entry, "global_object_id"));
    appointment->define_property("subject", text_value(entry, "subject"));
    appointment->define_property("location", text_value(entry, "location"));
    appointment->define_property("timeRangeUtc", range);
    const bool all_day = field<bool>(entry, "all_day", false);
    appointment->define_property("isAllDay", all_day);
    appointment->define_property("repeatItemType", field<std::int64_t>(entry, "repeat_item_type", 0));
    appointment->define_property("originalStartDate", date_value(entry, "original_start"));
    appointment->define_property("isCancelled", field<bool>(entry, "cancelled", false));
    appointment->define_property("isDeleted", field<bool>(entry, "deleted", false));
    appointment->define_property("isDraft", field<bool>(entry, "draft", false));
    appointment->define_property("isFlexibleWorkingHoursEvent", field<bool>(entry, "flexible_working_hours", false));
    appointment->define_property("sensitivity", field<std::int64_t>(entry, "sensitivity", 0));
    appointment->define_property("freeBusyState", field<std::int64_t>(entry, "free_busy", 2));
    appointment->define_property("isReminderSet", field<bool>(entry, "reminder_set", false));
    Object* lead_time = world_.make("HxTimeSpan");
    lead_time->define_property("ticks", field<std::int64_t>(entry, "reminder_ticks", 0));
    appointment->define_property("reminderLeadTime", lead_time);
    const Json& preview = list(entry, "attendees_preview");
    appointment->define_property("attendeesForPreview", world_.make_array(attendees(world_, preview)));
    // The count can differ from the preview: 3 previewed attendees count as 3 unless
    // attendees_count says, for instance, 40.
    appointment->define_property("attendeesCount",
                                 field<std::int64_t>(entry, "attendees_count", static_cast<std::int64_t>(preview.size())));
    appointment->define_property("appointmentBody", body(entry));
    appointment->define_property("capabilities_ProgrammaticAccessAllowed",
                                 field<bool>(entry, "programmatic_access", true));
    return {appointment, seconds_of(start), seconds_of(end), all_day};
  }

  // No "body" member: no body; a body with "attendees": null has no attendee list.
  Value body(const Json& entry) {
    const auto found = entry.find("body");
    if (found == entry.end() || found->is_null()) return std::monostate{};
    if (!found->is_object()) bad("an appointment body is not an object");
    Object* made = world_.make("HxAppointmentBody");
    const auto listed = found->find("attendees");
    if (listed == found->end() || listed->is_null()) {
      // Defined as nil and not left out, since an undefined selector would raise when sent.
      made->define_property("attendees", std::monostate{});
    } else {
      // An empty list comes here and gives a collection with no items, distinct from the nil
      // above; a value that is not a list throws.
      made->define_property("attendees",
                            collection(world_, "HxAttendeeCollection", attendees(world_, list(*found, "attendees"))));
    }
    return made;
  }

  World& world_;
  std::map<std::string, Object*> accounts_;
  std::map<std::string, Object*> calendars_;
};

}  // namespace

// Throws StoreError when the file cannot be opened, is not JSON or breaks a rule of the builder.
// The returned root is owned by the world, so the caller must not delete it.
Object* load_store(World& world, const std::filesystem::path& store_file) {
  std::ifstream file(store_file);
  if (!file) bad("cannot open " + store_file.string());
  Json store;
  try {
    store = Json::parse(file);
  } catch (const Json::exception& error) {
    bad(std::string("not JSON: ") + error.what());
  }
  return StoreBuilder(world).build(store);
}

}  // namespace hxsim
