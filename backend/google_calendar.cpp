#include "google_calendar.h"

#include <condition_variable>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "google_batch.h"
#include "outlook_event.h"
#include "request_pacer.h"
#include "sync_result.h"
#include "util/app_error.h"
#include "util/iso_time.h"
#include "util/sha256.h"
#include "util/strings.h"
#include "util/url.h"

namespace tavrin {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view DEFAULT_API_BASE = "https://www.googleapis.com";
constexpr std::string_view COPY_ID_PREFIX = "tv";
constexpr int EVENT_PAGE_SIZE = 2500;
// Every write carries it: Google must never e-mail an attendee about a copy.
const QueryParameters NO_NOTIFICATIONS{{"sendUpdates", "none"}};
// Google allows 1000 calls in a batch; a lost answer leaves this many events to send again.
constexpr int INSERTS_PER_BATCH = 50;

std::string api_base_from_environment() {
  const char* configured = std::getenv("TAVRIN_GOOGLE_API_URL");
  std::string base = configured && *configured ? configured : std::string(DEFAULT_API_BASE);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string events_path(const std::string& calendar_id) {
  return "/calendar/v3/calendars/" + percent_encode(calendar_id) + "/events";
}

std::string event_path(const std::string& calendar_id, const std::string& event_id) {
  return events_path(calendar_id) + "/" + percent_encode(event_id);
}

// Finds one text member of a JSON object's top level without building the document: stops at the
// member, or at the first sign that the text is no such object.
class TopLevelText : public nlohmann::json_sax<Json> {
 public:
  explicit TopLevelText(std::string_view name) : name_(name) {}

  std::optional<std::string> found;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& text) override {
    if (wanted_) found = std::move(text);
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t& key) override {
    wanted_ = depth_ == 1 && key == name_;
    return true;
  }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return depth_ > 0 && enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // A scalar, or the end of a nested value: the wanted member is settled once it has passed.
  bool value() { return depth_ > 0 && !wanted_; }
  bool enter() {
    if (wanted_) return false;  // the member is no text
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return depth_ > 0;
  }

  std::string_view name_;
  int depth_ = 0;
  bool wanted_ = false;
};

std::string top_level_text(const std::string& text, std::string_view name) {
  TopLevelText reader(name);
  Json::sax_parse(text, &reader);
  return reader.found.value_or("");
}

std::string text_member(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool is_success(int status) { return status >= 200 && status < 300; }

// Google's error envelope {"error": {"code", "message", "errors": [{"message", ...}]}}.
AppError google_error(int status, const Json& body) {
  std::string message;
  if (body.is_object() && body.contains("error") && body["error"].is_object()) {
    const Json& error = body["error"];
    message = text_member(error, "message");
    if (message.empty() && error.contains("errors") && error["errors"].is_array() &&
        !error["errors"].empty() && error["errors"][0].is_object()) {
      message = text_member(error["errors"][0], "message");
    }
  }
  if (message.empty()) message = "no details given";
  return AppError::bad_gateway("Google Calendar API error " + std::to_string(status) + ": " +
                               message);
}

[[noreturn]] void throw_google_error(int status, const Json& body) {
  throw google_error(status, body);
}

AppError unreadable_answer() {
  return AppError::bad_gateway("Google Calendar API sent an answer that could not be read.");
}

[[noreturn]] void throw_unreadable_answer() { throw unreadable_answer(); }

GoogleCalendarEntry calendar_entry(const Json& item) {
  const std::string summary = text_member(item, "summary");
  const auto primary = item.find("primary");
  return {text_member(item, "id"), summary.empty() ? "(no name)" : summary,
          primary != item.end() && primary->is_boolean() && primary->get<bool>()};
}

// A patch merges the members of objects, so a start or end that names one form (a date, or a
// date-time with its zone) also clears the other: a copy the user turned into an all-day event
// turns back into a timed one, and the reverse.
GoogleEvent with_whole_moments(GoogleEvent body) {
  for (const char* name : {"start", "end"}) {
    const auto moment = body.find(name);
    if (moment == body.end() || !moment->is_object()) continue;
    for (const char* member : {"date", "dateTime", "timeZone"}) {
      if (!moment->contains(member)) (*moment)[member] = nullptr;
    }
  }
  return body;
}

// Whether a 403 is a refusal for the quota, which Google did not carry out (a 403 quotaExceeded
// is the calendar's usage limit, which lasts hours, and is not one). 429 always is.
bool names_rate_limit(const Json& body) {
  const Json::json_pointer reason("/error/errors/0/reason");
  if (!body.is_object() || !body.contains(reason) || !body.at(reason).is_string()) return false;
  const std::string& text = body.at(reason).get_ref<const std::string&>();
  return text == "userRateLimitExceeded" || text == "rateLimitExceeded";
}

// A refusal for the quota: Google did not carry the request out, so it may go again.
bool is_rate_limited(int status, const std::string& body) {
  if (status == 429) return true;
  return status == 403 && names_rate_limit(Json::parse(body, nullptr, /*allow_exceptions=*/false));
}

// Retry-After in seconds; its date form is left to the backoff.
std::optional<std::chrono::seconds> retry_after(const TransportResponse& response) {
  const auto value = response.header("retry-after");
  const auto seconds = value ? parse_integer(*value) : std::nullopt;
  if (!seconds || *seconds < 0) return std::nullopt;
  return std::chrono::seconds(std::min<std::int64_t>(*seconds, 3600));
}

}  // namespace

// Transports not in use, and more made on demand while the factory gives them.
class GoogleCalendar::TransportPool {
 public:
  explicit TransportPool(TransportFactory make) : make_(std::move(make)) {}

  class Lease {
   public:
    Lease(TransportPool& pool, std::unique_ptr<HttpTransport> transport)
        : pool_(pool), transport_(std::move(transport)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.give_back(std::move(transport_)); }
    HttpTransport& operator*() const { return *transport_; }

   private:
    TransportPool& pool_;
    std::unique_ptr<HttpTransport> transport_;
  };

  Lease lease() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!idle_.empty()) {
        std::unique_ptr<HttpTransport> transport = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(transport));
      }
      if (make_) {
        if (std::unique_ptr<HttpTransport> transport = make_()) {
          return Lease(*this, std::move(transport));
        }
        make_ = nullptr;  // the factory is spent: take turns on what it made
      }
      returned_.wait(lock);
    }
  }

 private:
  void give_back(std::unique_ptr<HttpTransport> transport) {
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(std::move(transport));
    }
    returned_.notify_one();
  }

  std::mutex mutex_;  // guards make_ and idle_
  std::condition_variable returned_;
  TransportFactory make_;
  std::vector<std::unique_ptr<HttpTransport>> idle_;
};

std::optional<std::string> source_marker(const GoogleEvent& event) {
  const Json::json_pointer pointer("/extendedProperties/private/" + std::string(SOURCE_PROPERTY));
  if (!event.is_object() || !event.contains(pointer) || !event.at(pointer).is_string()) {
    return std::nullopt;
  }
  return event.at(pointer).get<std::string>();
}

std::string source_identity(std::string_view pair_id, std::string_view outlook_id) {
  std::string data(pair_id);
  data.push_back('\0');
  data.append(outlook_id);
  return sha256_hex(data);
}

std::string copy_event_id(std::string_view identity) {
  return std::string(COPY_ID_PREFIX) + std::string(identity);
}

GoogleEvent marked_copy(GoogleEvent body, const std::string& identity) {
  body["id"] = copy_event_id(identity);
  body["extendedProperties"] = {{"private", {{std::string(SOURCE_PROPERTY), identity}}}};
  return body;
}

namespace {

// The classic family's copy of `event` made by job `pair_id`.
GoogleEvent classic_copy(const OutlookEvent& event, bool copy_attendees, std::string_view pair_id) {
  return marked_copy(build_event_body(event, copy_attendees),
                     source_identity(pair_id, event.id_text()));
}

}  // namespace

// The token a request of one exchange carries, and the one Google refused in it.
struct GoogleCalendar::TokenUse {
  std::string sent;
  std::string refused;  // renewed once; a second refusal is the answer

  bool may_renew() const { return refused.empty(); }
};

// One insert of a batch, until Google has answered it for good.
struct GoogleCalendar::PendingInsert {
  std::size_t event;  // its place among the events of create_events
  std::string id;
  // The body as sent, and only so: a batch in flight holds no event documents, which are read
  // back for the rare insert that needs one.
  std::string text;
  int refusals = 0;  // for the quota, in a row

  GoogleEvent body() const { return Json::parse(text); }
};

// What a round of a batch leaves to do.
struct GoogleCalendar::RoundOutcome {
  std::vector<PendingInsert> again;  // to send in the next round
  bool token_refused = false;
  bool quota_refused = false;
  std::optional<std::chrono::seconds> quota_wait;  // the longest Retry-After given
};

struct GoogleCalendar::Reply {
  Reply(int answer_status, std::string answer_text)
      : status(answer_status), text(std::move(answer_text)) {}

  int status;
  std::string text;  // the answer as sent

  // The answer's JSON, read on first use: most successful writes need nothing of it. Null when
  // the answer had no JSON body.
  const Json& body() const {
    if (!parsed) parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    return *parsed;
  }
  // The body of a successful answer; Google's error for any other status.
  const Json& object() const {
    if (!is_success(status)) throw_google_error(status, body());
    if (!body().is_object()) throw_unreadable_answer();
    return body();
  }
  void expect_success() const {
    if (!is_success(status)) throw_google_error(status, body());
  }

 private:
  mutable std::optional<Json> parsed;
};

namespace {

// Hands out `transport` once, then nothing.
TransportFactory single_transport(std::unique_ptr<HttpTransport> transport) {
  return [shared = std::make_shared<std::unique_ptr<HttpTransport>>(std::move(transport))] {
    return std::move(*shared);
  };
}

}  // namespace

GoogleCalendar::GoogleCalendar(std::filesystem::path token_file,
                               std::unique_ptr<HttpTransport> transport,
                               std::shared_ptr<RequestPacer> pacer)
    : GoogleCalendar(std::move(token_file), TransportFactory(make_curl_transport),
                     std::move(pacer)) {
  if (!transport) return;
  transports_ = std::make_unique<TransportPool>(single_transport(std::move(transport)));
  parallel_requests_ = 1;
}

GoogleCalendar::GoogleCalendar(std::filesystem::path token_file, TransportFactory make_transport,
                               std::shared_ptr<RequestPacer> pacer)
    : token_file_(std::move(token_file)),
      transports_(std::make_unique<TransportPool>(std::move(make_transport))),
      pacer_(pacer ? std::move(pacer) : std::make_shared<RequestPacer>()),
      parallel_requests_(pacer_->settings().max_in_flight),
      api_base_(api_base_from_environment()) {}

GoogleCalendar::~GoogleCalendar() = default;

bool GoogleCalendar::authenticate() {
  const TransportPool::Lease transport = transports_->lease();
  std::lock_guard lock(credentials_mutex_);
  try {
    authenticate_locked(*transport);
  } catch (const GoogleAccessRevoked&) {
    report_revoked();
    throw;
  }
  return true;
}

void GoogleCalendar::authenticate_locked(HttpTransport& transport) {
  GoogleCredentials stored = read_token_file(token_file_);
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const bool expired = !stored.expiry || now >= *stored.expiry;
  if (needs_refresh(stored, now) && !stored.refresh_token.empty()) {
    stored = refresh_credentials(transport, stored, now);
  } else if (stored.token.empty() || expired) {
    throw AppError::internal("Google credentials in " + token_file_.string() +
                             " are no longer valid. Reconnect the Google account.");
  }
  stored.scopes = {std::string(CALENDAR_SCOPE)};  // this client needs no other scope
  write_token_file(token_file_, stored);
  credentials_ = std::move(stored);
  credentials_from_file_ = true;
}

void GoogleCalendar::attach_credentials(GoogleCredentials credentials) {
  std::lock_guard lock(credentials_mutex_);
  credentials_ = std::move(credentials);
  credentials_from_file_ = false;
}

// A cached client lives for hours while access tokens last one: renew the token in memory before
// it runs out, as Google's own client libraries do.
// A token Google refused (`refused_token`, answered 401 before its expiry) is renewed once, by
// whichever sender saw the refusal first.
std::string GoogleCalendar::usable_token(HttpTransport& transport,
                                         const std::string& refused_token) {
  std::lock_guard lock(credentials_mutex_);
  // The senders beside the one that learnt it would only be refused again, one request each.
  if (access_revoked_) throw GoogleAccessRevoked();
  try {
    if (!credentials_) authenticate_locked(transport);
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const bool refused = !refused_token.empty() && refused_token == credentials_->token;
    if ((refused || needs_refresh(*credentials_, now)) && !credentials_->refresh_token.empty()) {
      credentials_ = refresh_credentials(transport, *credentials_, now);
      if (credentials_from_file_) write_token_file(token_file_, *credentials_);
    }
    return credentials_->token;
  } catch (const GoogleAccessRevoked&) {
    access_revoked_ = true;
    throw;
  }
}

bool GoogleCalendar::renewable() {
  std::lock_guard lock(credentials_mutex_);
  return credentials_ && !credentials_->refresh_token.empty();
}

void GoogleCalendar::on_access_revoked(std::function<void()> listener) {
  revoked_listener_ = std::move(listener);
}

void GoogleCalendar::report_revoked() const {
  if (revoked_listener_) revoked_listener_();
}

// An access token Google refuses (401) before its expiry was revoked, or the account's password
// changed: one renewal tells which, and a request refused with 401 was not carried out, so it is
// sent once more with the new token.
GoogleCalendar::Reply GoogleCalendar::call(const std::string& method, const std::string& path,
                                           const std::string& query, const Json* body,
                                           const std::string& if_match) {
  try {
    return send(method, path, query, body, if_match);
  } catch (const GoogleAccessRevoked&) {
    report_revoked();
    throw;
  }
}

GoogleCalendar::Reply GoogleCalendar::send(const std::string& method, const std::string& path,
                                           const std::string& query, const Json* body,
                                           const std::string& if_match) {
  // Google indents its answers unless asked not to: a third of the bytes, for nothing.
  TransportRequest request{
      method, api_base_ + path + "?" + (query.empty() ? "" : query + "&") + "prettyPrint=false",
      {{"Authorization", ""}, {"Accept", "application/json"}}, {}};
  if (body) {
    request.body = body->dump();
    request.headers.emplace_back("Content-Type", "application/json");
  }
  if (!if_match.empty()) request.headers.emplace_back("If-Match", if_match);
  const TransportPool::Lease transport = transports_->lease();
  TokenUse token;
  for (int refusals = 1;; ++refusals) {
    TransportResponse response = send_authorized(request, *transport, 1, token);
    Reply reply{response.status, std::move(response.body)};
    if (!is_rate_limited(reply.status, reply.text)) {
      pacer_->accepted();
      return reply;
    }
    pacer_->refused(retry_after(response));
    if (refusals >= pacer_->settings().max_refusals) return reply;
  }
}

// Only the service's stop cancels a request (its renewal of the token included): the run ends
// there, and nothing of it is sent again.
TransportResponse GoogleCalendar::send_authorized(TransportRequest& request,
                                                  HttpTransport& transport, int requests,
                                                  TokenUse& token) {
  try {
    for (;;) {
      token.sent = usable_token(transport, token.refused);
      request.headers.front().second = "Bearer " + token.sent;
      TransportResponse response = send_paced(request, transport, requests);
      if (response.status != 401 || !token.may_renew() || !renewable()) return response;
      token.refused = token.sent;
    }
  } catch (const RequestCancelled&) {
    throw SyncStopped();
  }
}

TransportResponse GoogleCalendar::send_paced(const TransportRequest& request,
                                             HttpTransport& transport, int requests) {
  const RequestPacer::Permit permit = pacer_->acquire(requests);
  return transport.send(request);
}

std::vector<GoogleCalendarEntry> GoogleCalendar::list_calendars() {
  return list_calendar_pages(std::nullopt);
}

std::vector<GoogleCalendarEntry> GoogleCalendar::list_calendars_page(int max_results) {
  return list_calendar_pages(max_results);
}

std::vector<GoogleCalendarEntry> GoogleCalendar::list_calendar_pages(
    std::optional<int> first_page_limit) {
  std::vector<GoogleCalendarEntry> calendars;
  std::string page_token;
  do {
    QueryParameters query;
    if (first_page_limit) query.emplace_back("maxResults", std::to_string(*first_page_limit));
    if (!page_token.empty()) query.emplace_back("pageToken", page_token);
    const Reply reply = call("GET", "/calendar/v3/users/me/calendarList", encode_query(query));
    const Json& page = reply.object();
    if (const auto items = page.find("items"); items != page.end() && items->is_array()) {
      for (const Json& item : *items) calendars.push_back(calendar_entry(item));
    }
    page_token = text_member(page, "nextPageToken");
  } while (!page_token.empty() && !first_page_limit);
  return calendars;
}

std::string GoogleCalendar::userinfo_email() {
  return text_member(call("GET", "/oauth2/v2/userinfo", "").object(), "email");
}

std::optional<GoogleEvent> GoogleCalendar::get_event(const std::string& calendar_id,
                                                     const std::string& event_id) {
  const Reply reply = call("GET", event_path(calendar_id, event_id), "");
  if (reply.status == 404 || reply.status == 410) return std::nullopt;
  return reply.object();
}

std::map<std::string, GoogleEvent> GoogleCalendar::list_events(const std::string& calendar_id,
                                                               std::chrono::sys_seconds start,
                                                               std::chrono::sys_seconds end) {
  std::map<std::string, GoogleEvent> events;
  std::string page_token;
  do {
    QueryParameters query{{"timeMin", format_iso_utc(start)},
                          {"timeMax", format_iso_utc(end)},
                          {"singleEvents", "true"},
                          {"maxResults", std::to_string(EVENT_PAGE_SIZE)}};
    if (!page_token.empty()) query.emplace_back("pageToken", page_token);
    const Reply reply = call("GET", events_path(calendar_id), encode_query(query));
    const Json& page = reply.object();
    if (const auto items = page.find("items"); items != page.end() && items->is_array()) {
      for (const Json& item : *items) events.insert_or_assign(text_member(item, "id"), item);
    }
    page_token = text_member(page, "nextPageToken");
  } while (!page_token.empty());
  return events;
}

std::string GoogleCalendar::create_event(const std::string& calendar_id, const OutlookEvent& event,
                                         bool copy_attendees, std::string_view pair_id,
                                         std::string* etag) {
  // The job made this copy, and only the job removes one without its mapping (hidden, out of the
  // window, reset): a deleted copy of this identity comes back.
  return create_native_event(calendar_id, classic_copy(event, copy_attendees, pair_id),
                             DeletedCopy::restore, etag);
}

int GoogleCalendar::inserts_per_batch() const {
  return std::min(INSERTS_PER_BATCH, pacer_->largest_batch());
}

std::vector<CreatedCopy> GoogleCalendar::create_events(
    const std::string& calendar_id, const std::vector<const OutlookEvent*>& events,
    bool copy_attendees, std::string_view pair_id) {
  std::vector<CreatedCopy> results(events.size());
  std::vector<PendingInsert> inserts;
  for (std::size_t index = 0; index < events.size(); ++index) {
    // A body that cannot be built or written fails its own event, before anything is sent.
    try {
      const GoogleEvent body = classic_copy(*events[index], copy_attendees, pair_id);
      inserts.push_back({index, text_member(body, "id"), body.dump()});
    } catch (...) {
      results[index].failure = std::current_exception();
    }
  }
  const auto batch_size = static_cast<std::ptrdiff_t>(inserts_per_batch());
  for (auto first = inserts.begin(); first != inserts.end();) {
    const auto last = first + std::min(batch_size, inserts.end() - first);
    send_insert_batch(calendar_id, {std::make_move_iterator(first), std::make_move_iterator(last)},
                      results);
    first = last;
  }
  return results;
}

// Rounds of one batch request until every insert in it has its outcome. What Google did not carry
// out goes again: inserts refused for the quota (after the pacer's wait) or for the token (once,
// renewed). An insert with its own id cannot make a second copy, so a batch whose answer was lost,
// or which failed as a whole on Google's side, is sent once more, and meets its copies (409) if
// they were made; failing whole again, its inserts go one by one, so that whatever sinks the
// batch costs only the inserts it concerns.
void GoogleCalendar::send_insert_batch(const std::string& calendar_id,
                                       std::vector<PendingInsert> inserts,
                                       std::vector<CreatedCopy>& results) {
  const std::string target = events_path(calendar_id) + "?" + encode_query(NO_NOTIFICATIONS) +
                             "&prettyPrint=false";
  const auto fail_all = [&](std::exception_ptr failure) {
    for (const PendingInsert& insert : inserts) results[insert.event].failure = failure;
  };
  TokenUse token;
  bool sent_again = false;
  while (!inserts.empty()) {
    TransportResponse envelope;
    try {
      envelope = send_batch_round(target, inserts, token);
    } catch (const GoogleAccessRevoked&) {
      report_revoked();
      return fail_all(std::current_exception());
    } catch (const SyncStopped&) {
      return fail_all(std::current_exception());
    } catch (const AppError&) {
      if (std::exchange(sent_again, true)) return insert_one_by_one(calendar_id, inserts, results);
      continue;
    }
    if (envelope.status >= 500) {
      if (std::exchange(sent_again, true)) return insert_one_by_one(calendar_id, inserts, results);
      continue;
    }
    // An envelope Google refused whole is every insert's answer.
    using Answers = std::vector<std::optional<TransportResponse>>;
    const Answers answers = is_success(envelope.status)
                                ? read_batch_answer(envelope, inserts.size())
                                : Answers(inserts.size(), envelope);
    RoundOutcome outcome = take_answers(calendar_id, inserts, answers,
                                        token.may_renew() && renewable(), results);
    if (outcome.token_refused) token.refused = token.sent;
    if (outcome.quota_refused) {
      pacer_->refused(outcome.quota_wait);
    } else {
      pacer_->accepted();
    }
    inserts = std::move(outcome.again);
  }
}

// Settles each insert by its answer, but those that go again: refused for the token (when it may
// be renewed) or for the quota (up to the pacer's limit of refusals).
GoogleCalendar::RoundOutcome GoogleCalendar::take_answers(
    const std::string& calendar_id, std::vector<PendingInsert>& inserts,
    const std::vector<std::optional<TransportResponse>>& answers, bool may_renew,
    std::vector<CreatedCopy>& results) {
  RoundOutcome outcome;
  for (std::size_t index = 0; index < inserts.size(); ++index) {
    PendingInsert& insert = inserts[index];
    const std::optional<TransportResponse>& answer = answers[index];
    if (!answer) {
      results[insert.event].failure = std::make_exception_ptr(unreadable_answer());
      continue;
    }
    if (answer->status == 401 && may_renew) {
      outcome.token_refused = true;
      outcome.again.push_back(std::move(insert));
      continue;
    }
    if (is_rate_limited(answer->status, answer->body)) {
      outcome.quota_refused = true;
      outcome.quota_wait = std::max(outcome.quota_wait, retry_after(*answer));
      if (++insert.refusals < pacer_->settings().max_refusals) {
        outcome.again.push_back(std::move(insert));
        continue;
      }
    }
    settle_insert(calendar_id, insert, *answer, results[insert.event]);
  }
  return outcome;
}

void GoogleCalendar::insert_one_by_one(const std::string& calendar_id,
                                       const std::vector<PendingInsert>& inserts,
                                       std::vector<CreatedCopy>& results) {
  for (const PendingInsert& insert : inserts) {
    CreatedCopy& result = results[insert.event];
    try {
      result.id =
          create_native_event(calendar_id, insert.body(), DeletedCopy::restore, &result.etag);
    } catch (...) {
      result.failure = std::current_exception();
    }
  }
}

// One request carrying every insert, on a connection of its own while it lasts.
TransportResponse GoogleCalendar::send_batch_round(const std::string& target,
                                                   const std::vector<PendingInsert>& inserts,
                                                   TokenUse& token) {
  std::vector<BatchCall> calls;
  calls.reserve(inserts.size());
  for (const PendingInsert& insert : inserts) calls.push_back({"POST", target, insert.text});
  BatchEnvelope envelope = write_batch(calls);
  TransportRequest request{"POST", api_base_ + "/batch/calendar/v3",
                           {{"Authorization", ""}, {"Content-Type", envelope.content_type}},
                           std::move(envelope.body)};
  const TransportPool::Lease transport = transports_->lease();
  return send_authorized(request, *transport, static_cast<int>(inserts.size()), token);
}

// An answer of one insert, as create_event takes the answer of its own request.
void GoogleCalendar::settle_insert(const std::string& calendar_id, const PendingInsert& insert,
                                   const TransportResponse& answer, CreatedCopy& result) {
  try {
    if (is_success(answer.status)) {
      result.etag = top_level_text(answer.body, "etag");
      result.id = insert.id;
    } else if (answer.status == 409) {
      result.id = adopt_copy(calendar_id, insert.body(), DeletedCopy::restore, &result.etag);
    } else {
      result.failure = std::make_exception_ptr(google_error(
          answer.status, Json::parse(answer.body, nullptr, /*allow_exceptions=*/false)));
    }
  } catch (...) {
    result.failure = std::current_exception();
  }
}

bool GoogleCalendar::update_event(const std::string& calendar_id, const std::string& event_id,
                                  const OutlookEvent& event, bool copy_attendees,
                                  std::string_view pair_id, std::string* etag) {
  Json body = build_event_body(event, copy_attendees);
  // A replacement without the marker would take the copy's identity away.
  const std::string identity = source_identity(pair_id, event.id_text());
  if (event_id == copy_event_id(identity)) body = marked_copy(std::move(body), identity);
  const Reply reply =
      call("PUT", event_path(calendar_id, event_id), encode_query(NO_NOTIFICATIONS), &body);
  if (reply.status == 404) return false;
  reply.expect_success();
  if (etag) *etag = text_member(reply.object(), "etag");
  return true;
}

bool GoogleCalendar::delete_event(const std::string& calendar_id, const std::string& event_id) {
  const Reply reply =
      call("DELETE", event_path(calendar_id, event_id), encode_query(NO_NOTIFICATIONS));
  if (reply.status == 404 || reply.status == 410) return false;
  reply.expect_success();
  return true;
}

MovedEvent GoogleCalendar::move_event(const std::string& calendar_id,
                                      const std::string& event_id,
                                      const std::string& destination) {
  const Reply reply =
      call("POST", event_path(calendar_id, event_id) + "/move",
           encode_query({{"destination", destination}, NO_NOTIFICATIONS.front()}));
  MovedEvent answer;
  if (reply.status == 404 || reply.status == 410) {
    answer.outcome = MoveOutcome::not_in_source;
  } else if ((reply.status == 400 || reply.status == 403) &&
             !is_rate_limited(reply.status, reply.text)) {
    answer.outcome = MoveOutcome::not_movable;
    answer.refusal = google_error(reply.status, reply.body()).what();
  } else {
    const Json& moved = reply.object();
    answer.id = text_member(moved, "id");
    answer.etag = text_member(moved, "etag");
  }
  return answer;
}

std::string GoogleCalendar::create_native_event(const std::string& calendar_id,
                                                const GoogleEvent& body, DeletedCopy deleted,
                                                std::string* etag) {
  const std::string id = text_member(body, "id");
  const Reply reply = send_insert(calendar_id, body, !id.empty());
  if (reply.status != 409 || id.empty()) {
    // Google keeps the id an insert chose: its answer need not be read for it.
    if (!id.empty() && is_success(reply.status)) {
      if (etag) *etag = top_level_text(reply.text, "etag");
      return id;
    }
    const Json& created = reply.object();
    if (etag) *etag = text_member(created, "etag");
    const std::string created_id = text_member(created, "id");
    return created_id.empty() ? id : created_id;
  }
  return adopt_copy(calendar_id, body, deleted, etag);
}

// The id exists already, perhaps as an event deleted in Google. Adopt it only when it is our own
// copy of the same source; never touch anyone else's event.
std::string GoogleCalendar::adopt_copy(const std::string& calendar_id, const GoogleEvent& body,
                                       DeletedCopy deleted, std::string* etag) {
  const std::string id = text_member(body, "id");
  std::optional<GoogleEvent> existing = get_event(calendar_id, id);
  // The patch below must be conditional: an answer without its ETag is asked for once more.
  if (existing && text_member(*existing, "etag").empty()) existing = get_event(calendar_id, id);
  if (!existing || source_marker(*existing) != source_marker(body)) {
    throw AppError("Google event identity collision; existing event left unchanged.");
  }
  const std::string revision = text_member(*existing, "etag");
  if (revision.empty()) {
    throw AppError("Google sent the existing copy without a revision; it was left unchanged.");
  }
  const bool was_deleted = text_member(*existing, "status") == "cancelled";
  if (was_deleted && deleted == DeletedCopy::refuse) {
    throw AppError(
        "The matching Google event was deleted. Review it before recreating this event.");
  }
  GoogleEvent changes = body;
  changes.erase("id");
  if (was_deleted) changes["status"] = "confirmed";  // how Google undeletes an event
  const GoogleEvent adopted = patch_native_event(calendar_id, id, changes, revision);
  if (etag) *etag = text_member(adopted, "etag");
  return id;
}

// An insert with its own id cannot make a second copy: when its answer is lost it is sent once
// more, and meets its copy (409) if the first one arrived.
GoogleCalendar::Reply GoogleCalendar::send_insert(const std::string& calendar_id,
                                                  const GoogleEvent& body, bool has_own_id) {
  const std::string path = events_path(calendar_id);
  const std::string query = encode_query(NO_NOTIFICATIONS);
  try {
    return call("POST", path, query, &body);
  } catch (const SyncStopped&) {
    throw;
  } catch (const GoogleAccessRevoked&) {
    throw;  // Google refused the account, not the request: sent again, it would be refused again
  } catch (const AppError&) {
    if (!has_own_id) throw;
  }
  return call("POST", path, query, &body);
}

GoogleEvent GoogleCalendar::patch_native_event(const std::string& calendar_id,
                                               const std::string& event_id, const GoogleEvent& body,
                                               const std::string& etag) {
  const GoogleEvent patch = with_whole_moments(body);
  return call("PATCH", event_path(calendar_id, event_id), encode_query(NO_NOTIFICATIONS), &patch,
              etag)
      .object();
}

GoogleEvent GoogleCalendar::replace_native_event(const std::string& calendar_id,
                                                 const std::string& event_id,
                                                 const GoogleEvent& body, const std::string& etag) {
  GoogleEvent replacement = body;
  for (const char* read_only : {"kind", "etag", "htmlLink", "created", "updated", "creator",
                                "organizer", "iCalUID", "sequence"}) {
    replacement.erase(read_only);
  }
  return call("PUT", event_path(calendar_id, event_id), encode_query(NO_NOTIFICATIONS),
              &replacement, etag)
      .object();
}

void GoogleCalendar::delete_native_event(const std::string& calendar_id,
                                         const std::string& event_id, const std::string& etag) {
  const Reply reply = call("DELETE", event_path(calendar_id, event_id),
                           encode_query(NO_NOTIFICATIONS), nullptr, etag);
  if (reply.status == 404 || reply.status == 410) return;
  reply.expect_success();
}

}  // namespace tavrin
