// The client's batch inserts against scripted answers: each event gets the outcome a single insert
// would give it, whatever happens to its part or to the whole envelope, and only what Google did
// not carry out is sent again.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "google_calendar.h"
#include "outlook_event.h"
#include "request_pacer.h"
#include "support/scripted_batch.h"
#include "support/scripted_credentials.h"
#include "support/scripted_http.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* PAIR = "pair_00000000bb";
// The scripted transport throws this text for a lost answer. It stands for a request whose fate is
// unknown: Google may or may not have carried out the inserts.
constexpr const char* LOST = "Could not reach https://www.googleapis.com: Connection reset by peer";

// The id is repeated in the subject, and from it the client derives the id of the copy. A start
// that cannot be parsed makes building the body fail.
OutlookEvent outlook_event(std::int64_t id, std::string start = "2026-01-05 09:00:00") {
  OutlookEvent event;
  event.id = id;
  event.subject = "Event " + std::to_string(id);
  event.start_time = std::move(start);
  event.end_time = "2026-01-05 10:00:00";
  event.all_day = false;
  return event;
}

// The innermost braces make an object and the pair around them an array, so "errors" is a list
// with one entry. The reason stands in that entry and not beside the code, which is where a 403
// for the quota differs from other 403 answers.
TransportResponse google_error(int status, const std::string& reason, const std::string& message) {
  return test::json_answer(
      status,
      Json{{"error",
            {{"code", status},
             {"message", message},
             {"errors", {{{"domain", "global"}, {"reason", reason}, {"message", message}}}}}}}
          .dump());
}

TransportResponse user_rate_limit() {
  return google_error(403, "userRateLimitExceeded", "User Rate Limit Exceeded");
}

// Each event's revision, or the text of its failure.
std::vector<std::string> outcomes(const std::vector<CreatedCopy>& copies) {
  // The result keeps the order and number of the copies, so a failure stands at the place of its
  // event and shifts no other.
  std::vector<std::string> found;
  for (const CreatedCopy& copy : copies) {
    if (!copy.failure) {
      found.push_back(copy.etag);
      continue;
    }
    // An exception_ptr gives its text only when it is thrown again. Something not derived from
    // std::exception would leave this function and fail the test.
    try {
      std::rethrow_exception(copy.failure);
    } catch (const std::exception& error) {
      found.push_back(error.what());
    }
  }
  return found;
}

// Google's side of one table case: the envelopes it got, what each carried, and the copies made.
class ScriptedBatchGoogle {
 public:
  // Replaces the whole answer to the n-th envelope (from 1) when it gives one; may throw, as a lost
  // answer does.
  using WholeAnswer = std::function<std::optional<TransportResponse>(int envelope)>;
  // The answer to the n-th insert (from 1) of the watched event; the other events are made.
  using WatchedAnswer = std::function<TransportResponse(int attempt)>;

  // An empty `watched_id` matches none of the events, so all of them get the plain answer.
  ScriptedBatchGoogle(std::string watched_id, WholeAnswer whole, WatchedAnswer watched)
      : watched_id_(std::move(watched_id)),
        whole_(std::move(whole)),
        watched_(std::move(watched)) {}

  // The revisions tell the paths apart: "1" comes from a batch part, "2" from an insert sent
  // alone, "7" from reading the existing copy and "8" from patching it. The batch path is tested
  // before the method, so an envelope is not logged as a lone insert.
  TransportResponse answer(const TransportRequest& request) {
    if (request.url == test::TOKEN_URI) {
      return test::json_answer(200, R"({"access_token": "access-2", "expires_in": 3599})");
    }
    if (request.url.find("/batch/calendar/v3") != std::string::npos) return answer_batch(request);
    if (request.method == "POST") {
      envelopes.push_back("alone " + token_of(request));
      return test::json_answer(200, R"({"etag": "\"2\""})");
    }
    // The adoption of the watched event's existing copy: read, then patched on its revision.
    if (request.method == "GET") {
      // The existing copy is the body last sent for the watched event, so its id and marker are
      // the client's own and it may be adopted. at() throws if that event has not come in a batch
      // before.
      Json copy = Json::parse(bodies_.at(watched_id_));
      copy["etag"] = "\"7\"";
      return test::json_answer(200, copy.dump());
    }
    return test::json_answer(200, R"({"etag": "\"8\""})");
  }

  // "<inserts> <token>" of each batch request, "alone <token>" of each insert sent alone.
  std::vector<std::string> envelopes;

 private:
  // Relies on Authorization being the first header; "Bearer access-1" gives "access-1".
  static std::string token_of(const TransportRequest& request) {
    return request.headers.front().second.substr(std::string("Bearer ").size());
  }

  TransportResponse answer_batch(const TransportRequest& request) {
    const std::vector<test::ReceivedCall> calls = test::received_calls(request);
    // Logged before `whole_` is asked, so the first envelope has number 1 and an envelope whose
    // answer is lost by a throw is still on record.
    envelopes.push_back(std::to_string(calls.size()) + " " + token_of(request));
    // A whole answer ends the matter here: bodies and attempts stay as they were, so the inserts
    // of that envelope do not count as attempts.
    if (auto whole = whole_(static_cast<int>(envelopes.size()))) return *whole;
    std::vector<TransportResponse> answers;
    for (const test::ReceivedCall& call : calls) {
      // The query is cut off before comparing; the path must carry the calendar id with its @
      // percent-encoded.
      EXPECT_EQ(call.request_line.substr(0, call.request_line.find('?')),
                "POST /calendar/v3/calendars/cal%40example.com/events");
      const std::string id = Json::parse(call.body).at("id");
      bodies_[id] = call.body;
      // A new map entry starts at 0, so the first insert of an event is attempt 1. The count is
      // kept by event id because a repeated part may come back in a smaller envelope, at another
      // position.
      const int attempt = ++attempts_[id];
      answers.push_back(id == watched_id_ ? watched_(attempt)
                                          : test::json_answer(200, R"({"etag": "\"1\""})"));
    }
    return test::batch_answer(answers);
  }

  std::string watched_id_;
  WholeAnswer whole_;
  WatchedAnswer watched_;
  std::map<std::string, std::string> bodies_;  // by event id, as last sent
  std::map<std::string, int> attempts_;
};

// One row of the table: how Google behaves, and what must come of it. The two lists at the end are
// compared in full, so a superfluous request fails the case just as a wrong outcome does.
struct BatchCase {
  const char* name;
  ScriptedBatchGoogle::WholeAnswer whole;
  ScriptedBatchGoogle::WatchedAnswer second;  // the second event's answer
  std::vector<std::string> outcomes;
  std::vector<std::string> envelopes;
};

std::optional<TransportResponse> as_sent(int) { return std::nullopt; }
// The first envelope gets `answer`; the later ones their parts' answers.
ScriptedBatchGoogle::WholeAnswer first_envelope_answered(TransportResponse answer) {
  // The answer is captured by copy, since the returned function is called long after the parameter
  // is gone.
  return [answer](int envelope) -> std::optional<TransportResponse> {
    if (envelope == 1) return answer;
    return std::nullopt;
  };
}
TransportResponse made(int) { return test::json_answer(200, R"({"etag": "\"1\""})"); }

TEST(GoogleCalendarBatch, EachEventGetsTheOutcomeOfASingleInsert) {
  // The envelope lists show how far a repeat reaches. A refused part goes again alone ("1
  // access-1"), an answer lost as a whole repeats all three inserts, and after the second loss
  // they go singly. Sending an insert again makes no second copy because its id stays the same.
  const std::vector<BatchCase> cases = {
      {"all made", as_sent, made, {"\"1\"", "\"1\"", "\"1\""}, {"3 access-1"}},
      {"an existing copy with the same marker is adopted",
       as_sent,
       [](int) {
         return google_error(409, "duplicate", "The requested identifier already exists.");
       },
       {"\"1\"", "\"8\"", "\"1\""},
       {"3 access-1"}},
      {"a part refused for the quota goes again, alone",
       as_sent,
       [](int attempt) { return attempt == 1 ? user_rate_limit() : made(attempt); },
       {"\"1\"", "\"1\"", "\"1\""},
       {"3 access-1", "1 access-1"}},
      {"a part refused for the quota up to the limit fails",
       as_sent,
       [](int) { return user_rate_limit(); },
       {"\"1\"", "Google Calendar API error 403: User Rate Limit Exceeded", "\"1\""},
       {"3 access-1", "1 access-1", "1 access-1"}},
      {"a part that fails on Google's side fails alone",
       as_sent,
       [](int) { return google_error(500, "backendError", "Backend Error"); },
       {"\"1\"", "Google Calendar API error 500: Backend Error", "\"1\""},
       {"3 access-1"}},
      {"a lost answer: the batch goes once more",
       [](int envelope) -> std::optional<TransportResponse> {
         if (envelope == 1) throw AppError::bad_gateway(LOST);
         return std::nullopt;
       },
       made,
       {"\"1\"", "\"1\"", "\"1\""},
       {"3 access-1", "3 access-1"}},
      {"an answer lost twice: the inserts go one by one",
       [](int) -> std::optional<TransportResponse> { throw AppError::bad_gateway(LOST); },
       made,
       {"\"2\"", "\"2\"", "\"2\""},
       {"3 access-1", "3 access-1", "alone access-1", "alone access-1", "alone access-1"}},
      {"a batch failed whole on Google's side goes once more",
       first_envelope_answered(google_error(503, "backendError", "Service Unavailable")),
       made,
       {"\"1\"", "\"1\"", "\"1\""},
       {"3 access-1", "3 access-1"}},
      {"a batch failed whole twice: the inserts go one by one",
       [](int) -> std::optional<TransportResponse> {
         return google_error(503, "backendError", "Service Unavailable");
       },
       made,
       {"\"2\"", "\"2\"", "\"2\""},
       {"3 access-1", "3 access-1", "alone access-1", "alone access-1", "alone access-1"}},
      {"a refused token is renewed once and the batch sent again",
       first_envelope_answered(google_error(401, "authError", "Invalid Credentials")),
       made,
       {"\"1\"", "\"1\"", "\"1\""},
       {"3 access-1", "3 access-2"}},
      {"parts refused for the token go again once it is renewed",
       as_sent,
       [](int attempt) {
         return attempt == 1 ? google_error(401, "authError", "Invalid Credentials")
                             : made(attempt);
       },
       {"\"1\"", "\"1\"", "\"1\""},
       {"3 access-1", "1 access-2"}},
  };
  const std::vector<OutlookEvent> events = {outlook_event(1), outlook_event(2), outlook_event(3)};
  // The batch holds pointers into `events`, so that vector must outlive it and must not grow.
  const std::vector<const OutlookEvent*> batch = {&events[0], &events[1], &events[2]};
  // Worked out from the pair and the event's id as text, as the client has to do it; the scripted
  // side uses it to recognise the second event.
  const std::string second_id = copy_event_id(source_identity(PAIR, "2"));
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each case, so attempts and envelopes start from nothing. It is declared
    // before the transport and the client because the handler refers to it.
    ScriptedBatchGoogle google(second_id, c.whole, c.second);
    test::ScriptedHttp http(
        [&](const TransportRequest& request) { return google.answer(request); });
    // A first wait of 1 ms keeps the repeats quick. With three refusals allowed, the event that is
    // refused each time is sent in three envelopes, "3", "1" and "1", and then fails.
    GoogleCalendar client("unused.json", http.make_transport(),
                          std::make_shared<RequestPacer>(
                              PacerSettings{.quota = 0, .first_backoff = 1ms, .max_refusals = 3}));
    client.attach_credentials(test::fresh_credentials());

    const std::vector<CreatedCopy> copies =
        client.create_events("cal@example.com", batch, false, PAIR);
    EXPECT_EQ(outcomes(copies), c.outcomes);
    EXPECT_EQ(google.envelopes, c.envelopes);
    for (std::size_t index = 0; index < copies.size(); ++index) {
      const std::string id = copy_event_id(source_identity(PAIR, std::to_string(index + 1)));
      // Events are numbered from 1 and copies from 0, hence index + 1. A failed copy must have an
      // empty id, so that a caller cannot store a mapping to it.
      EXPECT_EQ(copies[index].id, copies[index].failure ? "" : id);
    }
  }
}

// A body that cannot be built fails its own event before anything is sent; the others go.
TEST(GoogleCalendarBatch, AnEventWhoseBodyCannotBeBuiltFailsAlone) {
  ScriptedBatchGoogle google("", as_sent, made);
  test::ScriptedHttp http([&](const TransportRequest& request) { return google.answer(request); });
  GoogleCalendar client("unused.json", http.make_transport());
  client.attach_credentials(test::fresh_credentials());
  // "Someday" fails while the body is built. It stands in the middle, so the test also shows that
  // the third event's outcome does not move into its place.
  const std::vector<OutlookEvent> events = {outlook_event(1), outlook_event(2, "Someday"),
                                            outlook_event(3)};

  const std::vector<CreatedCopy> copies =
      client.create_events("cal@example.com", {&events[0], &events[1], &events[2]}, false, PAIR);
  EXPECT_EQ(outcomes(copies),
            (std::vector<std::string>{"\"1\"", "Cannot parse datetime: Someday", "\"1\""}));
  // Two inserts in one envelope: the failed event is left out of the count, and it does not hold
  // back or split the batch.
  EXPECT_EQ(google.envelopes, std::vector<std::string>{"2 access-1"});
}

}  // namespace
}  // namespace tavrin
