// The body of POST /sync-pairs: defaults, lenient numbers and switches, and one readable problem
// for each member of the wrong type. The Outlook endpoints over classic Outlook in a simulated
// home: how often they make Outlook list its calendars.
#include "backend_api.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api_state.h"
#include "calendar_view.h"
#include "config_store.h"
#include "http_frame.h"
#include "log_utils.h"
#include "native_sync.h"
#include "support/simulated_outlook.h"
#include "support/temp_dir.h"
#include "sync_db.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(SyncPairPayload, MissingMembersTakeTheirDefaultsAndUnknownOnesAreIgnored) {
  // Neither extra member may reach the result: the body asks for preserve_next_sync, yet
  // line-for-line checks below find it false and trailing_members empty, so a client can set
  // neither through this payload. The negative calendar id is kept, unlike negative windows and
  // intervals, which are refused.
  const SyncPair pair = parse_sync_pair_payload(
      R"({"tracked_count": 4, "preserve_next_sync": true, "outlook_calendar_id": -3})");
  EXPECT_EQ(pair.id, "");
  EXPECT_EQ(pair.name, "Calendar sync");
  EXPECT_EQ(pair.outlook_calendar_id, -3);
  EXPECT_FALSE(pair.google_calendar_id);
  EXPECT_FALSE(pair.google_account_id);
  EXPECT_EQ(pair.days_back, 7);
  EXPECT_EQ(pair.days_ahead, 30);
  EXPECT_EQ(pair.sync_interval, 15);
  EXPECT_TRUE(pair.include_recurring);
  EXPECT_TRUE(pair.delete_removed);
  EXPECT_FALSE(pair.copy_attendees);
  EXPECT_TRUE(pair.enabled);
  EXPECT_FALSE(pair.last_sync);
  EXPECT_FALSE(pair.preserve_next_sync());
  EXPECT_TRUE(pair.trailing_members.empty());
}

TEST(SyncPairPayload, NumbersAndSwitchesAreReadLeniently) {
  // A number may come as text, with spaces around it, or as a decimal without a fraction: " 3 "
  // gives 3 and 60.0 gives 60. A switch takes true and false as words in either case, or the
  // numbers 1 and 0.
  const SyncPair pair = parse_sync_pair_payload(R"({
      "id": "pair_0123456789", "name": "Work", "outlook_calendar_id": "12",
      "google_calendar_id": "team@group.calendar.google.com", "google_account_id": "Me@Example.com",
      "days_back": " 3 ", "days_ahead": 60.0, "sync_interval": "0",
      "include_recurring": "false", "delete_removed": 0, "copy_attendees": "TRUE", "enabled": 1,
      "last_sync": "2026-03-03 09:00 AM"})");
  EXPECT_EQ(pair.id, "pair_0123456789");
  EXPECT_EQ(pair.name, "Work");
  EXPECT_EQ(pair.outlook_calendar_id, 12);
  EXPECT_EQ(pair.google_calendar_id, "team@group.calendar.google.com");
  EXPECT_EQ(pair.google_account_id, "Me@Example.com");  // the store lower-cases it
  EXPECT_EQ(pair.days_back, 3);
  EXPECT_EQ(pair.days_ahead, 60);
  EXPECT_EQ(pair.sync_interval, 0);
  EXPECT_FALSE(pair.include_recurring);
  EXPECT_FALSE(pair.delete_removed);
  EXPECT_TRUE(pair.copy_attendees);
  EXPECT_TRUE(pair.enabled);
  EXPECT_EQ(pair.last_sync, "2026-03-03 09:00 AM");
  // Null counts as absent for the optional text members, so neither of them raises a problem here.
  EXPECT_EQ(parse_sync_pair_payload(R"({"id": null, "last_sync": null})").id, "");
}

// Turns a refusal into its list of problems so that tests can look at each one. An accepted body
// records a failure and gives an empty list, so callers must assert the size before they index
// into it.
std::vector<FieldProblem> problems_of(const std::string& body) {
  try {
    parse_sync_pair_payload(body);
  } catch (const AppError& error) {
    // Checked here once, so every refused body in these tests is also held to status 422.
    EXPECT_EQ(error.http_status(), 422);
    return error.field_problems();
  }
  // ADD_FAILURE lets the function go on to its return; the fatal ASSERT macros only work in
  // functions that return void.
  ADD_FAILURE() << "accepted: " << body;
  return {};
}

TEST(SyncPairPayload, EveryMemberOfTheWrongTypeIsNamed) {
  // The message is matched as a part of the real one, so a row may give the full sentence or just
  // the words that matter.
  struct Case {
    const char* body;
    const char* member;
    const char* message;
  };
  // These rows mark where leniency ends: 1.5 has a fraction, true is no number, twenty nines do
  // not fit a 64-bit integer, and 2 is neither on nor off. Where null is allowed, the message says
  // "or null"; name does not allow it.
  const Case cases[] = {
      {R"({"days_back": "many"})", "days_back", R"(days_back must be a whole number, not "many".)"},
      {R"({"days_ahead": 1.5})", "days_ahead", "days_ahead must be a whole number, not 1.5."},
      {R"({"sync_interval": true})", "sync_interval", "must be a whole number"},
      {R"({"sync_interval": "99999999999999999999"})", "sync_interval", "must be a whole number"},
      {R"({"outlook_calendar_id": [1]})", "outlook_calendar_id", "must be a whole number or null"},
      {R"({"id": 5})", "id", "id must be text or null, not 5."},
      {R"({"name": null})", "name", "name must be text"},
      {R"({"google_calendar_id": {}})", "google_calendar_id", "must be text or null"},
      {R"({"enabled": "maybe"})", "enabled", R"(enabled must be true or false, not "maybe".)"},
      {R"({"delete_removed": 2})", "delete_removed", "must be true or false"},
      {R"({"last_sync": 0})", "last_sync", "must be text or null"},
  };
  for (const Case& c : cases) {
    const std::vector<FieldProblem> problems = problems_of(c.body);
    ASSERT_EQ(problems.size(), 1u) << c.body;
    EXPECT_THAT(problems[0].location, ElementsAre("body", c.member));
    EXPECT_THAT(problems[0].message, HasSubstr(c.message));
  }

  // Both problems come back from one call, so parsing must go on after the first bad member rather
  // than throw at once.
  const std::vector<FieldProblem> two = problems_of(R"({"days_back": "x", "enabled": "y"})");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_THAT(two[0].location, ElementsAre("body", "days_back"));
  EXPECT_THAT(two[1].location, ElementsAre("body", "enabled"));
}

std::string repeated(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

// A window beyond ten years overflows the date arithmetic, and a negative one empties the window
// so that a run would delete every copy; a negative interval means nothing; a name of megabytes
// slows every listing.
TEST(SyncPairPayload, WindowsOutsideTenYearsNegativeIntervalsAndLongNamesAreRefused) {
  // The body is a std::string because the long names are put together at run time. An accepted row
  // leaves its message unused.
  struct Case {
    std::string body;
    const char* member;  // nullptr: accepted
    const char* message;
  };
  // Each limit is tried on both sides: 3650 days pass and 3651 do not. Text is converted before
  // its range is checked, so "-1" is reported as the number -1. The name limit counts characters,
  // not bytes: é takes two bytes in UTF-8, so 500 of them pass at 1000 bytes, and 501 are reported
  // as 501, not 1002.
  const Case cases[] = {
      {R"({"days_back": -1})", "days_back",
       "days_back must be between 0 and 3650 days (ten years), not -1."},
      {R"({"days_ahead": "-1"})", "days_ahead", "not -1."},
      {R"({"days_ahead": 3651})", "days_ahead", "not 3651."},
      {R"({"days_back": 2000000000})", "days_back", "not 2000000000."},
      {R"({"name": ")" + repeated("\u00e9", 501) + R"("})", "name",
       "name must be at most 500 characters long, not 501."},
      {R"({"sync_interval": -1})", "sync_interval",
       "sync_interval must be 0 (manual) or more minutes, not -1."},
      {R"({"days_back": 0, "days_ahead": 3650})", nullptr, ""},
      {R"({"sync_interval": 0})", nullptr, ""},
      {R"({"name": ")" + repeated("\u00e9", 500) + R"("})", nullptr, ""},
  };
  for (const Case& c : cases) {
    // Accepted rows must not go through problems_of, which records a failure for a body that
    // raises nothing.
    if (!c.member) {
      EXPECT_NO_THROW(parse_sync_pair_payload(c.body)) << c.body.substr(0, 60);
      continue;
    }
    const std::vector<FieldProblem> problems = problems_of(c.body);
    ASSERT_EQ(problems.size(), 1u) << c.body.substr(0, 60);
    EXPECT_THAT(problems[0].location, ElementsAre("body", c.member));
    EXPECT_THAT(problems[0].message, HasSubstr(c.message));
  }
}

TEST(SyncPairPayload, ABodyThatIsNoObjectIsRefused) {
  // Text that is no JSON and JSON of another kind get the same answer. The location is "body"
  // alone because there is no member to name.
  for (const char* body : {"", "not json", "[]", "null", R"("text")"}) {
    const std::vector<FieldProblem> problems = problems_of(body);
    ASSERT_EQ(problems.size(), 1u) << body;
    EXPECT_THAT(problems[0].location, ElementsAre("body"));
    EXPECT_EQ(problems[0].message, "The request body must be a JSON object.");
  }
}

// The service's endpoints in this process, so that the simulated Mac's runner shows every program
// they start.
class OutlookEndpointsTest : public ::testing::Test {
 protected:
  // The endpoints are added before the server thread starts, so no request can meet a half-filled
  // frame. Port 0 lets the system choose a free port, which the client needs before it can be
  // made.
  void SetUp() override {
    add_api_endpoints(frame, state, mac.outlook, window);
    const auto port = frame.bind(0);
    // A failure here skips the test body but not TearDown, which therefore may find no thread
    // running.
    ASSERT_TRUE(port);
    client = std::make_unique<httplib::Client>("127.0.0.1", *port);
    server = std::thread([this] { frame.serve(); });
  }
  // stop() must come first, since join() waits for serve() to return. The thread has to be joined
  // before the fixture is destroyed: it uses the frame and all that the endpoints refer to, and
  // destroying a joinable std::thread ends the program.
  void TearDown() override {
    frame.stop();
    if (server.joinable()) server.join();
  }

  // Without an answer the result is a JSON null, so a caller that goes on to read a member from it
  // fails with an exception instead of using a missing reply.
  nlohmann::json get(const std::string& path) {
    const auto answer = client->Get(path);
    if (!answer) {
      ADD_FAILURE() << "no answer to " << path;
      return nullptr;
    }
    EXPECT_EQ(answer->status, 200) << path << ": " << answer->body;
    return nlohmann::json::parse(answer->body);
  }

  // The calendar listings Outlook was asked for since the last call: the scripts run without
  // arguments.
  int take_listings() {
    // A listing is an osascript run with exactly two arguments; runs with more are other scripts
    // and are not counted. Call this only after get() has returned, because the server thread
    // causes the records that are read here.
    int listings = 0;
    for (const ProcessRequest& request : mac.runner.requests) {
      if (request.program.ends_with("osascript") && request.arguments.size() == 2) ++listings;
    }
    // All records go, not just the listings, so the next count covers only the requests made after
    // this call.
    mac.runner.requests.clear();
    return listings;
  }

  // Members are built in this order and destroyed in reverse, and later ones are handed earlier
  // ones: the runner takes accounts, db, the simulated Outlook and snapshots, and the state takes
  // the runner. Moving one above something it is given would pass on an object that does not exist
  // yet.
  test::SimulatedOutlook mac{{"--client", "legacy"}};
  test::TempDir folder;
  ActivityLog activity_log{get_logger("tavrin.backend")};
  ConfigStore config{folder / "sync_config.json"};
  SyncDB db{folder / "sync_state.db"};
  GoogleAccountManager accounts{GoogleAccountSettings{.data_dir = folder.path(),
                                                      .client_config_file = folder / "none.json",
                                                      .log = {},
                                                      .make_transport = make_curl_transport}};
  native_sync::OutlookNativeSource snapshots{mac.snapshot};
  EngineSyncRunner runner{accounts, db, mac.outlook, snapshots, {}, {}};
  ApiState state{activity_log, config, db, accounts, runner};
  OutlookCalendarWindow window{mac.outlook};
  HttpFrame frame{activity_log, std::nullopt};
  // A pointer, because the port is only known once SetUp has bound the frame.
  std::unique_ptr<httplib::Client> client;
  std::thread server;
};

TEST_F(OutlookEndpointsTest, OneListingServesStatusAndCalendarsUntilTheUserChecksAgain) {
  // The first request has to ask Outlook, and its listing is the measure for all later answers.
  const nlohmann::json calendars = get("/outlook/calendars");
  ASSERT_TRUE(calendars.is_array());
  EXPECT_EQ(take_listings(), 1);
  EXPECT_EQ(get("/outlook/status").at("calendar_count"), calendars.size());
  EXPECT_EQ(get("/state").at("outlook").at("calendar_count"), calendars.size());
  EXPECT_EQ(get("/outlook/calendars"), calendars);
  // The count was reset after the first request, so zero covers the status, state and calendars
  // requests together.
  EXPECT_EQ(take_listings(), 0);

  // "Check again" after a calendar was added in Outlook.
  mac.edit_state([](nlohmann::json& state) {
    state["classic_outlook"]["calendars"].push_back(
        {{"id", 77}, {"name", "Added"}, {"account", ""}, {"events", nlohmann::json::array()}});
  });
  // The refresh replaces the listing that the endpoints share: the next request shows the added
  // calendar without asking for a refresh itself, and both together cost one listing.
  EXPECT_EQ(get("/outlook/status?refresh=1").at("calendar_count"), calendars.size() + 1);
  EXPECT_EQ(get("/outlook/calendars").back().at("name"), "Added");
  EXPECT_EQ(take_listings(), 1);
  // The calendars endpoint takes refresh as well, and lists again even though nothing has changed
  // since the last time.
  EXPECT_EQ(get("/outlook/calendars?refresh=1").size(), calendars.size() + 1);
  EXPECT_EQ(take_listings(), 1);
}

}  // namespace
}  // namespace tavrin
