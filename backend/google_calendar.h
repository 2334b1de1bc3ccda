// GoogleCalendar: the only component that talks to the Google Calendar API v3. One instance serves
// one Google account on one thread: it holds the account's OAuth credentials, lists its calendars,
// turns Outlook event records into Google event bodies, and reads and writes events in two
// families, the classic one (full replacements, no revision check) and the native one (writes
// conditional on the ETag last seen). Every copy either family creates has an id of our choosing and
// a private source marker, so that a copy whose answer or mapping was lost is found again instead of
// being made twice.
//
// Requests go through the account's RequestPacer, each in flight on a connection of its own; a
// request Google refused for the quota is sent again once the pacer lets it (see request_pacer.h),
// which is safe for every request made here, since Google carried none of them out. An insert
// with its own id whose answer was lost is sent once more, as it cannot make a second copy. A
// request cut short because the service stops (see CancelCheck) ends the caller's run with
// SyncStopped: Google may still carry it out, as with a lost answer, so a copy made that way has
// no mapping, and the next run finds it by its id and adopts it.
// Classic copies made together share batch requests, which spare most of a request's cost on both
// sides while Google counts each call inside as a request of its own, and so does the pacer.
//
// No write ever notifies anyone: every insert, update, patch and delete carries sendUpdates=none,
// and copied attendee addresses end in the reserved top-level domain "invalid". Nothing else is
// retried; Google's refusals reach the caller as AppError (502) with Google's status and message,
// except the statuses each operation turns into a result (written next to it).
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "google_credentials.h"
#include "platform/http_transport.h"

namespace tavrin {

class RequestPacer;
struct OutlookEvent;

using GoogleEvent = nlohmann::ordered_json;

// The private extended property that marks the Google copy of an Outlook event.
inline constexpr std::string_view SOURCE_PROPERTY = "tavrinSource";

// The event's source marker (extendedProperties.private.tavrinSource), if it carries one.
std::optional<std::string> source_marker(const GoogleEvent& event);

// The source identity of the copy of `outlook_id` in job `pair_id`: 64 lower-case hex digits,
// SHA-256 of the job id, NUL and the Outlook id.
std::string source_identity(std::string_view pair_id, std::string_view outlook_id);
// The Google id of the copy with that identity: "tv" followed by it (base32hex, as Google asks).
std::string copy_event_id(std::string_view identity);
// `body` with the copy's own id and its source marker.
GoogleEvent marked_copy(GoogleEvent body, const std::string& identity);

// What inserting a native event does when its id belongs to a copy of the same source that was
// deleted in Google: refuse (the user removed that copy), or bring it back (the job removed it).
enum class DeletedCopy { refuse, restore };

// One event of create_events: its copy's id and revision, or why no copy was made.
struct CreatedCopy {
  std::string id;  // empty when no copy was made
  std::string etag;
  std::exception_ptr failure;  // what create_event would have thrown; null when made
};

// What events.move did with one event.
enum class MoveOutcome {
  moved,          // `id` and `etag` are the event's in its new calendar
  not_in_source,  // the source calendar does not have it (404 or 410)
  not_movable,    // Google refuses to move it (400, or 403 that is not about the quota): `refusal`
};

struct MovedEvent {
  MoveOutcome outcome = MoveOutcome::moved;
  std::string id;
  std::string etag;
  std::string refusal;
};

struct GoogleCalendarEntry {
  std::string id;
  std::string name;  // the calendar's summary, "(no name)" when it has none
  bool primary = false;
};

class GoogleCalendar {
 public:
  // No network access and no file read until the first operation that needs Google. The API base
  // is TAVRIN_GOOGLE_API_URL when set, else https://www.googleapis.com.
  // With one transport given, requests take turns on it. Without a pacer the client paces itself
  // as Google's default quota asks.
  explicit GoogleCalendar(std::filesystem::path token_file,
                          std::unique_ptr<HttpTransport> transport = nullptr,
                          std::shared_ptr<RequestPacer> pacer = nullptr);
  // A connection of its own for each request in flight, each made by `make_transport`.
  GoogleCalendar(std::filesystem::path token_file, TransportFactory make_transport,
                 std::shared_ptr<RequestPacer> pacer);
  ~GoogleCalendar();
  GoogleCalendar(const GoogleCalendar&) = delete;
  GoogleCalendar& operator=(const GoogleCalendar&) = delete;

  // How many requests this client sends at once at most: 1 on a single transport.
  int parallel_requests() const { return parallel_requests_; }

  // Loads the token file, refreshes the access token when it has expired, and writes the
  // credentials back atomically. Never interactive: a missing or unusable token throws AppError
  // and leaves the file as it was. Returns true.
  bool authenticate();

  // Called (on the calling thread) whenever Google refuses the account's refresh token, before
  // GoogleAccessRevoked reaches the caller.
  void on_access_revoked(std::function<void()> listener);

  // Credentials obtained elsewhere (a sign-in that just finished): used from now on without
  // reading or writing the token file, also when they are renewed in memory.
  void attach_credentials(GoogleCredentials credentials);

  // The account's calendar list, every page, in Google's order.
  std::vector<GoogleCalendarEntry> list_calendars();
  // Only the first page of at most `max_results` entries.
  std::vector<GoogleCalendarEntry> list_calendars_page(int max_results);
  // The `email` of Google's OAuth2 userinfo (v2) for these credentials, as Google wrote it.
  std::string userinfo_email();

  // Nothing when Google answers 404 or 410. A deleted event comes back with status "cancelled".
  std::optional<GoogleEvent> get_event(const std::string& calendar_id, const std::string& event_id);
  // Single events and expanded instances overlapping [start, end), every page, keyed by id.
  std::map<std::string, GoogleEvent> list_events(const std::string& calendar_id,
                                                 std::chrono::sys_seconds start,
                                                 std::chrono::sys_seconds end);

  // Classic family. The copy of `event` made by job `pair_id`, with its fixed id and marker; an
  // id that exists already is adopted as create_native_event does, restoring a deleted copy.
  // Returns the copy's id; its revision goes to `etag` when given (empty when Google sent none).
  std::string create_event(const std::string& calendar_id, const OutlookEvent& event,
                           bool copy_attendees, std::string_view pair_id,
                           std::string* etag = nullptr);
  // create_event for each of `events`, their inserts carried by batch requests of at most
  // inserts_per_batch(), each counted by the pacer as that many requests: the same bodies, ids
  // and adoption of an existing copy, the same failures, one outcome per event, in their order.
  // An insert Google refused for the quota goes again in the next request; a batch whose answer
  // was lost, or which failed whole on Google's side, is sent once more, and then its inserts
  // one by one as create_event sends them.
  std::vector<CreatedCopy> create_events(const std::string& calendar_id,
                                         const std::vector<const OutlookEvent*>& events,
                                         bool copy_attendees, std::string_view pair_id);
  // How many inserts one batch request carries at most: what the pacer lets go at once, and few
  // enough that one lost answer costs little.
  int inserts_per_batch() const;
  // Full replacement; false when Google answers 404 (the caller creates the event again). A copy
  // with its fixed id keeps its marker; one made before copies had identities stays without. The
  // new revision goes to `etag` when given.
  bool update_event(const std::string& calendar_id, const std::string& event_id,
                    const OutlookEvent& event, bool copy_attendees, std::string_view pair_id,
                    std::string* etag = nullptr);
  // False when the event is already gone (404 or 410).
  bool delete_event(const std::string& calendar_id, const std::string& event_id);
  // events.move of one event to `destination`, another calendar of this account: it changes the
  // event's calendar and organizer and creates nothing. The answer names the moved event; its id
  // is read from it. Other refusals and failures are thrown.
  MovedEvent move_event(const std::string& calendar_id, const std::string& event_id,
                        const std::string& destination);

  // Native family. `body` carries its own `id` and extendedProperties.private.tavrinSource. When
  // the id exists already (409) and the existing event carries the same source marker, that event
  // is patched with the body (conditional on its ETag, fetched again once when Google sent none)
  // and adopted; a deleted one only with DeletedCopy::restore, which makes it live again. Returns
  // the event id; its revision goes to `etag` when given.
  std::string create_native_event(const std::string& calendar_id, const GoogleEvent& body,
                                  DeletedCopy deleted = DeletedCopy::refuse,
                                  std::string* etag = nullptr);
  // Conditional on `etag`: the whole event becomes `body` (read-only members of a resource Google
  // sent are left out). Returns the replaced event.
  GoogleEvent replace_native_event(const std::string& calendar_id, const std::string& event_id,
                                   const GoogleEvent& body, const std::string& etag);
  // Conditional on `etag` (412 when the event changed since). Returns the updated event.
  GoogleEvent patch_native_event(const std::string& calendar_id, const std::string& event_id,
                                 const GoogleEvent& body, const std::string& etag);
  // Conditional on `etag`; an event already gone (404 or 410) counts as deleted.
  void delete_native_event(const std::string& calendar_id, const std::string& event_id,
                           const std::string& etag);

 private:
  struct Reply;
  struct TokenUse;
  struct PendingInsert;
  struct RoundOutcome;
  class TransportPool;

  // The access token to send, renewed first when it is about to run out or when Google refused
  // it (`refused_token`).
  std::string usable_token(HttpTransport& transport, const std::string& refused_token = {});
  // REQUIRES: credentials_mutex_ held.
  void authenticate_locked(HttpTransport& transport);
  bool renewable();
  void report_revoked() const;
  Reply send(const std::string& method, const std::string& path, const std::string& query,
             const GoogleEvent* body, const std::string& if_match);
  // `request` with the account's token in its first header; a token Google refuses is renewed
  // once for `token`'s whole exchange and the request sent again.
  TransportResponse send_authorized(TransportRequest& request, HttpTransport& transport,
                                    int requests, TokenUse& token);
  TransportResponse send_paced(const TransportRequest& request, HttpTransport& transport,
                               int requests);
  Reply send_insert(const std::string& calendar_id, const GoogleEvent& body, bool has_own_id);
  // Adopts the existing event with the id of `body` when it is the same source's copy.
  std::string adopt_copy(const std::string& calendar_id, const GoogleEvent& body,
                         DeletedCopy deleted, std::string* etag);
  void send_insert_batch(const std::string& calendar_id, std::vector<PendingInsert> inserts,
                         std::vector<CreatedCopy>& results);
  void insert_one_by_one(const std::string& calendar_id, const std::vector<PendingInsert>& inserts,
                         std::vector<CreatedCopy>& results);
  TransportResponse send_batch_round(const std::string& target,
                                     const std::vector<PendingInsert>& inserts, TokenUse& token);
  RoundOutcome take_answers(const std::string& calendar_id, std::vector<PendingInsert>& inserts,
                            const std::vector<std::optional<TransportResponse>>& answers,
                            bool may_renew, std::vector<CreatedCopy>& results);
  void settle_insert(const std::string& calendar_id, const PendingInsert& insert,
                     const TransportResponse& answer, CreatedCopy& result);
  Reply call(const std::string& method, const std::string& path, const std::string& query,
             const GoogleEvent* body = nullptr, const std::string& if_match = {});
  std::vector<GoogleCalendarEntry> list_calendar_pages(std::optional<int> first_page_limit);

  std::filesystem::path token_file_;
  std::unique_ptr<TransportPool> transports_;
  std::shared_ptr<RequestPacer> pacer_;
  int parallel_requests_;
  std::string api_base_;
  // Guards the credentials and the two flags below; held while a token is renewed, so that
  // requests in flight together renew it once and write the token file once.
  std::mutex credentials_mutex_;
  std::optional<GoogleCredentials> credentials_;  // none until authenticated or attached
  bool access_revoked_ = false;  // Google refused the refresh token: a new client is needed
  // Credentials read from the token file go back to it whenever they are renewed: Google may hand
  // out a new refresh token with a renewal, and the old one may stop working.
  bool credentials_from_file_ = false;
  std::function<void()> revoked_listener_;
};

// A start or end time of an Outlook record: the wall time it names and, for ISO 8601 texts with
// an offset (New Outlook), that offset.
struct OutlookDateTime {
  std::chrono::local_seconds wall_time;
  std::optional<std::chrono::minutes> utc_offset;

  bool operator==(const OutlookDateTime&) const = default;
};

// Reads ISO 8601 date-times (offset kept), and the texts AppleScript gives for dates (with the
// narrow and ordinary no-break spaces that recent macOS puts before AM/PM): "Monday, January 5,
// 2026 at 9:00:00 AM", "Monday, January 5, 2026 at 09:00:00", "1/5/2026 9:00:00 AM",
// "1/5/2026 09:00:00", "2026-01-05 09:00:00". Names and AM/PM ignore case; the weekday must be
// present but is not checked. Throws AppError "Cannot parse datetime: <text>".
OutlookDateTime parse_outlook_datetime(std::string_view text);

// The Google event body for an Outlook record: summary, location, start and end, visibility,
// transparency, reminders and (when `copy_attendees`) masked attendees. Fails before anything is
// sent when a time cannot be parsed or Outlook's attendee list is known to be incomplete.
GoogleEvent build_event_body(const OutlookEvent& event, bool copy_attendees = false);

// "user@example.com" -> "user@example.com.invalid": no mail is ever delivered to it.
std::string mask_attendee_address(const std::string& address);

}  // namespace tavrin
