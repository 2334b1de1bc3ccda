// The Google Calendar client: body building and date-time parsing as tables, the time zone choice,
// and the client's requests, paging, status rules and authentication, first against scripted
// answers and then against the fake Google service.
#include "google_calendar.h"

#include <date/date.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "outlook_event.h"
#include "platform/http_transport.h"
#include "support/error_text.h"
#include "support/environment_variable.h"
#include "support/fake_google_process.h"
#include "support/fake_google_sign_in.h"
#include "support/scripted_credentials.h"
#include "support/scripted_http.h"
#include "support/temp_dir.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

std::string read_file(const std::filesystem::path& file) {
  // Read as bytes, so two readings of a token file are equal only if nothing in it changed, line
  // ends included. A file that cannot be opened gives "".
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// The text of the AppError that `action` throws; "" when it throws none.
using test::error_text;

// ---- Body building ----

OutlookEvent legacy_event(std::string start, std::string end) {
  // A classic Outlook record: a numeric id and no source given. The usual fields are all filled,
  // so a test changes just what it is about.
  OutlookEvent event;
  event.id = std::int64_t{42};
  event.subject = "Planning";
  event.location = "Room 1";
  event.start_time = std::move(start);
  event.end_time = std::move(end);
  event.all_day = false;
  event.free_busy = "busy";
  event.is_private = false;
  event.has_reminder = false;
  event.reminder_minutes = 0;
  return event;
}

// The same record as New Outlook gives it. The text id and the source "native" change the body: an
// event that is not private gets "visibility": "default", where a legacy one has no such member.
OutlookEvent native_event(std::string start, std::string end) {
  OutlookEvent event = legacy_event(std::move(start), std::move(end));
  event.id = "hx:" + std::string(64, 'a');
  event.source = "native";
  return event;
}

// The expected body is an ordered_json, so the order of its members is part of the expectation.
struct BodyCase {
  const char* name;
  OutlookEvent event;
  bool copy_attendees;
  Json expected;
};

// Timed events carry the name of the zone, so TZ is fixed before the test body runs; otherwise the
// expected bodies would depend on the machine.
class BodyBuilding : public ::testing::Test {
 protected:
  test::ScopedEnvironmentVariable zone_{"TZ", "Europe/Berlin"};
};

TEST_F(BodyBuilding, BuildsTheBodyGoogleGetsForEachKindOfRecord) {
  std::vector<BodyCase> cases;
  {
    // The text "missing value" counts as no location and becomes "". An all-day event sends dates
    // alone, without a zone, and the end date is passed on as it stands: January 6 for an event
    // that fills January 5.
    OutlookEvent event = legacy_event("Monday, January 5, 2026 at 12:00:00 AM",
                                      "Tuesday, January 6, 2026 at 12:00:00 AM");
    event.all_day = true;
    event.location = "missing value";
    event.free_busy = "free";
    cases.push_back({"legacy all-day, no location, free", event, false,
                     Json::parse(R"({"summary": "Planning", "location": "",
                       "start": {"date": "2026-01-05"}, "end": {"date": "2026-01-06"},
                       "transparency": "transparent",
                       "reminders": {"useDefault": false, "overrides": []}})")});
  }
  {
    // U+202F and U+00A0 stand before AM here and must read as plain spaces. A missing subject is
    // sent as "" and not left out, and the 15 minutes become a popup override.
    OutlookEvent event = legacy_event("Monday, January 5, 2026 at 9:00:00\u202fAM",
                                      "Monday, January 5, 2026 at 10:30:00\u00a0AM");
    event.has_reminder = true;
    event.reminder_minutes = 15;
    event.subject.reset();
    cases.push_back({"legacy timed with no-break spaces and a reminder", event, false,
                     Json::parse(R"({"summary": "", "location": "Room 1",
                       "start": {"dateTime": "2026-01-05T09:00:00", "timeZone": "Europe/Berlin"},
                       "end": {"dateTime": "2026-01-05T10:30:00", "timeZone": "Europe/Berlin"},
                       "transparency": "opaque",
                       "reminders": {"useDefault": false,
                                     "overrides": [{"method": "popup", "minutes": 15}]}})")});
  }
  {
    // Only "free" makes an event transparent, as the first case shows; "tentative" blocks the time
    // like "busy". Being private adds the visibility member that other legacy events go without.
    OutlookEvent event = legacy_event("1/5/2026 9:00:00 AM", "1/5/2026 10:00:00 AM");
    event.has_reminder = true;  // but 0 minutes: no reminder, and none of Google's either
    event.is_private = true;
    event.free_busy = "tentative";
    cases.push_back({"legacy private with a zero-minute reminder", event, false,
                     Json::parse(R"({"summary": "Planning", "location": "Room 1",
                       "start": {"dateTime": "2026-01-05T09:00:00", "timeZone": "Europe/Berlin"},
                       "end": {"dateTime": "2026-01-05T10:00:00", "timeZone": "Europe/Berlin"},
                       "visibility": "private", "transparency": "opaque",
                       "reminders": {"useDefault": false, "overrides": []}})")});
  }
  {
    // The Z comes back as +00:00. The offset already fixes the instant, so 14:00 is not converted
    // to Berlin time although the zone name is sent beside it.
    OutlookEvent event = native_event("2026-01-05T14:00:00Z", "2026-01-05T15:00:00+00:00");
    cases.push_back({"New Outlook in UTC without a reminder", event, false,
                     Json::parse(R"({"summary": "Planning", "location": "Room 1",
                       "start": {"dateTime": "2026-01-05T14:00:00+00:00", "timeZone": "Europe/Berlin"},
                       "end": {"dateTime": "2026-01-05T15:00:00+00:00", "timeZone": "Europe/Berlin"},
                       "visibility": "default", "transparency": "opaque",
                       "reminders": {"useDefault": false, "overrides": []}})")});
  }
  {
    // The date is taken from the text as written. A native reminder without minutes gives a popup
    // at 0 minutes, unlike the legacy record above, whose explicit 0 gives no override at all.
    OutlookEvent event = native_event("2026-03-01T00:00:00-05:00", "2026-03-02T00:00:00-05:00");
    event.all_day = true;
    event.has_reminder = true;
    event.reminder_minutes.reset();
    event.is_private = true;
    cases.push_back({"New Outlook all-day, private, reminder without minutes", event, false,
                     Json::parse(R"({"summary": "Planning", "location": "Room 1",
                       "start": {"date": "2026-03-01"}, "end": {"date": "2026-03-02"},
                       "visibility": "private", "transparency": "opaque",
                       "reminders": {"useDefault": false,
                                     "overrides": [{"method": "popup", "minutes": 0}]}})")});
  }
  {
    // The fraction of a second is dropped and the offset +05:30 is kept as it is.
    OutlookEvent event = native_event("2026-01-05T09:00:00.500+05:30", "2026-01-05T10:00:00+05:30");
    // Name, address, kind and response of each attendee. Both "opt participant" and "optional" set
    // the optional flag, and an absent or empty name leaves out displayName. Addresses with an @
    // get ".invalid" appended, so no invitation can reach them, while "room-4" stays as it is.
    // Outlook's response is not passed on: all of them are sent as accepted.
    event.attendees = std::vector<OutlookAttendee>{
        {"Ann Lee", "ann@example.com", "required", std::nullopt},
        {std::nullopt, "bob@mail.example.org", "opt participant", "needs action"},
        {"No Address", "", "required", std::nullopt},
        {"", "room-4", "optional", std::nullopt},
        {"Odd", "a@b@example.net", "", std::nullopt}};
    // Copying attendees needs a complete list; with false here the body would be refused instead
    // of built.
    event.attendees_complete = true;
    cases.push_back({"attendees masked, optional ones marked, those without address left out",
                     event, true, Json::parse(R"({"summary": "Planning", "location": "Room 1",
                       "start": {"dateTime": "2026-01-05T09:00:00+05:30", "timeZone": "Europe/Berlin"},
                       "end": {"dateTime": "2026-01-05T10:00:00+05:30", "timeZone": "Europe/Berlin"},
                       "visibility": "default", "transparency": "opaque",
                       "reminders": {"useDefault": false, "overrides": []},
                       "attendees": [
                         {"email": "ann@example.com.invalid", "displayName": "Ann Lee",
                          "responseStatus": "accepted"},
                         {"email": "bob@mail.example.org.invalid", "optional": true,
                          "responseStatus": "accepted"},
                         {"email": "room-4", "optional": true, "responseStatus": "accepted"},
                         {"email": "a@b@example.net.invalid", "displayName": "Odd",
                          "responseStatus": "accepted"}]})")});
    OutlookEvent not_copied = event;
    not_copied.attendees_complete = false;  // not looked at when attendees are not copied
    // Taken as a copy from the case just added, before the next push_back, which may move the
    // vector's elements. Apart from the attendees the two bodies must be the same.
    Json without = cases.back().expected;
    without.erase("attendees");
    cases.push_back({"attendees not copied", not_copied, false, without});
  }
  {
    // When attendees are to be copied the member is sent even if nobody is left: an empty list,
    // where leaving it out would say nothing about attendees.
    OutlookEvent event = legacy_event("2026-01-05 09:00:00", "2026-01-05 10:00:00");
    event.attendees = std::vector<OutlookAttendee>{{"Nobody", "", "required", std::nullopt}};
    cases.push_back({"no attendee with an address gives an empty list", event, true,
                     Json::parse(R"({"summary": "Planning", "location": "Room 1",
                       "start": {"dateTime": "2026-01-05T09:00:00", "timeZone": "Europe/Berlin"},
                       "end": {"dateTime": "2026-01-05T10:00:00", "timeZone": "Europe/Berlin"},
                       "transparency": "opaque",
                       "reminders": {"useDefault": false, "overrides": []}, "attendees": []})")});
  }
  for (const BodyCase& body_case : cases) {
    SCOPED_TRACE(body_case.name);
    const Json body = build_event_body(body_case.event, body_case.copy_attendees);
    // Comparing the texts and not the JSON values also gives a readable difference on failure.
    EXPECT_EQ(body.dump(2), body_case.expected.dump(2));  // member order is compared too
  }
}

TEST_F(BodyBuilding, RefusesBeforeAnythingIsSent) {
  // The list is empty as well as incomplete. It must not pass for an event without attendees,
  // because writing that would take the guests off the Google copy; the flag decides, not the
  // number of entries.
  OutlookEvent incomplete = native_event("2026-01-05T09:00:00Z", "2026-01-05T10:00:00Z");
  incomplete.attendees_complete = false;
  incomplete.attendees = std::vector<OutlookAttendee>{};
  EXPECT_EQ(error_text([&] { build_event_body(incomplete, true); }),
            "Outlook has not cached the complete attendee list; sync stopped to preserve the "
            "Google event.");

  // The end is readable and the start is not. The error quotes the text that failed, so a user can
  // find the event.
  const OutlookEvent unreadable = legacy_event("next Monday at nine", "2026-01-05 10:00:00");
  EXPECT_EQ(error_text([&] { build_event_body(unreadable); }),
            "Cannot parse datetime: next Monday at nine");
}

// ---- Date-time parsing ----

struct DateTimeCase {
  // A case without an offset also demands that the parser reports none, which is different from an
  // offset of 0.
  const char* text;
  const char* wall_time;  // nullptr: the text must be refused
  std::optional<int> offset_minutes = std::nullopt;
};

// The wall time is printed as a local time without a zone, so neither TZ nor the parsed offset can
// shift the result.
std::string wall_text(const OutlookDateTime& time) {
  return date::format("%F %T", date::local_seconds(time.wall_time.time_since_epoch()));
}

TEST(OutlookDateTime, ParsesEveryFormOutlookWritesAndNothingElse) {
  // Twelve-hour times follow the usual rule: 9:05:07 pm is 21:05:07, 12 AM is hour 0 and 12:30 PM
  // stays 12:30. Without AM or PM the hour counts to 24, so 17:45 is fine while 13:00 PM is
  // refused. The offset does not move the wall time: -04:30 gives -(4 * 60 + 30) = -270 minutes
  // beside an unchanged 09:00.
  const std::vector<DateTimeCase> cases{
      {"Monday, January 5, 2026 at 9:00:00 AM", "2026-01-05 09:00:00"},
      {"monday, JANUARY 5, 2026 at 9:05:07 pm", "2026-01-05 21:05:07"},
      {"Friday, January 5, 2026 at 12:00:00 AM", "2026-01-05 00:00:00"},  // weekday not checked
      {"Monday, January 05, 2026 at 12:30:00 PM", "2026-01-05 12:30:00"},
      {"Monday, January 5, 2026 at 17:45:00", "2026-01-05 17:45:00"},
      {"Monday,\u00a0January 5, 2026 at 9:00:00\u202fAM", "2026-01-05 09:00:00"},
      {"Monday,  January 5,\t2026   at 9:00:00  AM", "2026-01-05 09:00:00"},
      {"  1/5/2026 9:00:00 PM\u202f", "2026-01-05 21:00:00"},
      {"01/05/2026 09:00:00", "2026-01-05 09:00:00"},
      {"2026-01-05 09:00:00", "2026-01-05 09:00:00"},
      {"2026-01-05T09:00:00+01:00", "2026-01-05 09:00:00", 60},
      {"2026-01-05T09:00:00.750-04:30", "2026-01-05 09:00:00", -270},
      {"2026-01-05T14:00:00Z", "2026-01-05 14:00:00", 0},
      {"2026-01-05T09:00:00", "2026-01-05 09:00:00"},
      {"January 5, 2026 at 9:00:00 AM", nullptr},  // the weekday must be there
      {"1/5/26 9:00:00 AM", nullptr},              // the year has four digits
      {"2/30/2026 10:00:00", nullptr},
      {"1/5/2026 13:00:00 PM", nullptr},
      {"1/5/2026 9:00:00 AM tomorrow", nullptr},
      {"", nullptr},
  };
  for (const DateTimeCase& time_case : cases) {
    SCOPED_TRACE(time_case.text);
    if (!time_case.wall_time) {
      EXPECT_THROW(parse_outlook_datetime(time_case.text), AppError);
      continue;
    }
    const OutlookDateTime parsed = parse_outlook_datetime(time_case.text);
    EXPECT_EQ(wall_text(parsed), time_case.wall_time);
    if (time_case.offset_minutes) {
      // Asserted, not expected, because the next line reads the offset and must not do so when
      // there is none.
      ASSERT_TRUE(parsed.utc_offset.has_value());
      EXPECT_EQ(parsed.utc_offset->count(), *time_case.offset_minutes);
    } else {
      EXPECT_FALSE(parsed.utc_offset.has_value());
    }
  }
}

TEST(OutlookDateTime, ErrorShowsTheCleanedText) {
  // The message is built after cleaning: no-break spaces have become plain ones and the ends are
  // trimmed, so the text shown is the one the parser really tried.
  EXPECT_EQ(error_text([] { parse_outlook_datetime("\u00a0Someday at 9:00:00\u202fAM "); }),
            "Cannot parse datetime: Someday at 9:00:00 AM");
}

// ---- The client against scripted answers ----

using test::fresh_credentials;
using test::now_seconds;
using test::TOKEN_URI;

// "name=value" pairs of a URL's query or a form body, still percent-encoded.
std::vector<std::string> query_pairs(const std::string& text) {
  // Text without a question mark is taken whole, which lets the same function split a form body.
  // "/events?a=1&b=2" gives "a=1" and "b=2".
  const std::string query =
      text.substr(text.find('?') == std::string::npos ? 0 : text.find('?') + 1);
  std::vector<std::string> pairs;
  std::istringstream parts(query);
  for (std::string pair; std::getline(parts, pair, '&');) pairs.push_back(pair);
  return pairs;
}

// The name must match in case too. A missing header and an empty one both give "", so a test that
// needs a header compares it with its value.
std::string header_of(const TransportRequest& request, const std::string& name) {
  for (const auto& [header, value] : request.headers) {
    if (header == name) return value;
  }
  return "";
}

TEST(GoogleCalendarClient, FollowsEveryPageOfCalendarsAndEvents) {
  // The trailing slash is deliberate: the URLs expected below have a single slash after the host.
  test::ScopedEnvironmentVariable base("TAVRIN_GOOGLE_API_URL", "https://calendar.example.test/");
  // The order of the tests matters, since the last answer, the first page of events, is the
  // fallback. Its page token "n 2" has a space and must come back as "n%202". The page it leads to
  // is empty but names a further one, so paging has to follow the token and not stop at an empty
  // list.
  test::ScriptedHttp google([](const TransportRequest& request) {
    const auto has = [&](const char* text) { return request.url.find(text) != std::string::npos; };
    if (has("/calendarList") && !has("pageToken")) {
      return test::json_answer(200, R"({"items": [
          {"id": "me@example.com", "summary": "Me", "primary": true},
          {"id": "team@group.calendar.google.com"}], "nextPageToken": "c2"})");
    }
    if (has("/calendarList")) {
      return test::json_answer(200, R"({"items": [{"id": "x@example.com", "summary": "X"}]})");
    }
    if (has("pageToken=n%202")) {
      return test::json_answer(200, R"({"items": [], "nextPageToken": "n3"})");
    }
    if (has("pageToken=n3")) {
      return test::json_answer(200, R"({"items": [{"id": "a", "summary": "A2"}]})");
    }
    return test::json_answer(200, R"({"items": [{"id": "a", "summary": "A1"}, {"id": "b"}],
                                      "nextPageToken": "n 2"})");
  });
  GoogleCalendar client("unused.json", google.make_transport());
  client.attach_credentials(fresh_credentials());

  const auto calendars = client.list_calendars();
  // Two calendars from the first page and one from the second, in the order Google sent them. The
  // second has neither name nor primary flag and gets the defaults.
  ASSERT_EQ(calendars.size(), 3u);
  EXPECT_EQ(calendars[0].name, "Me");
  EXPECT_TRUE(calendars[0].primary);
  EXPECT_EQ(calendars[1].name, "(no name)");
  EXPECT_FALSE(calendars[1].primary);
  EXPECT_EQ(calendars[2].id, "x@example.com");

  using namespace date::literals;
  // The time point is rebuilt from the days since the epoch, which gives midnight UTC in seconds.
  // With 48 hours added, timeMax is January 3.
  const std::chrono::sys_seconds start(date::sys_days(2026_y / 1 / 1).time_since_epoch());
  const auto events =
      client.list_events("team@group.calendar.google.com", start, start + std::chrono::hours(48));
  // Three pages, two events: "a" comes on the first page and again on the last.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.at("a")["summary"], "A2");  // a later page replaces an earlier entry

  const auto requests = google.requests();
  // Two pages of calendars and three of events. One request more would mean that paging went on
  // past the last token.
  ASSERT_EQ(requests.size(), 5u);
  // Answers are asked without Google's indentation.
  EXPECT_EQ(requests[0].url,
            "https://calendar.example.test/calendar/v3/users/me/calendarList?prettyPrint=false");
  EXPECT_THAT(query_pairs(requests[1].url), ::testing::Contains("pageToken=c2"));
  EXPECT_THAT(requests[2].url,
              ::testing::StartsWith("https://calendar.example.test/calendar/v3/calendars/"
                                    "team%40group.calendar.google.com/events?"));
  // The order is checked as well. The + of the UTC offset must be encoded as %2B, because a bare +
  // in a query can be read as a space.
  EXPECT_THAT(query_pairs(requests[2].url),
              ::testing::ElementsAre("timeMin=2026-01-01T00%3A00%3A00%2B00%3A00",
                                     "timeMax=2026-01-03T00%3A00%3A00%2B00%3A00",
                                     "singleEvents=true", "maxResults=2500",
                                     "prettyPrint=false"));
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(header_of(request, "Authorization"), "Bearer access-1");
  }
}

class GoogleCalendarAuthentication : public ::testing::Test {
 protected:
  // Writes the credentials in the client's own file format and limits the file to its owner, so a
  // test can see that a rewrite leaves it so.
  void write_token(const GoogleCredentials& credentials) {
    std::ofstream(token_file_) << token_file_text(credentials);
    std::filesystem::permissions(
        token_file_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // The order of the members matters: the file path is built from the folder, and the scripted
  // service below refers to the token answer.
  test::TempDir folder_;
  std::filesystem::path token_file_ = folder_ / "token.json";
  TransportResponse token_answer_ = test::json_answer(
      200, R"({"access_token": "access-2", "expires_in": 3599, "token_type": "Bearer"})");
  // The handler reads `token_answer_` at the time of the request, so a test can change what the
  // token address says while a client is already in use. Other requests get an empty list.
  test::ScriptedHttp google_{[this](const TransportRequest& request) {
    if (request.url == TOKEN_URI) return token_answer_;
    return test::json_answer(200, R"({"items": []})");
  }};
};

TEST_F(GoogleCalendarAuthentication, RefreshesAnExpiredTokenAndWritesItBack) {
  GoogleCredentials expired = fresh_credentials();
  // A minute in the past, so the stored access token cannot be used and the refresh has to come
  // first.
  expired.expiry = now_seconds() - std::chrono::minutes(1);
  expired.scopes = {std::string(CALENDAR_SCOPE), "openid"};
  write_token(expired);

  GoogleCalendar client(token_file_, google_.make_transport());
  client.list_calendars();  // authenticates on first use

  const auto requests = google_.requests();
  // The refresh, then the listing with the new token. The expired token must not be tried at all.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  // The order of form fields means nothing to the token service, so it is left open here, but
  // additional fields would fail.
  EXPECT_THAT(query_pairs(requests[0].body),
              ::testing::UnorderedElementsAre("grant_type=refresh_token", "client_id=client-1",
                                              "client_secret=client-secret",
                                              "refresh_token=refresh-secret"));
  EXPECT_EQ(header_of(requests[1], "Authorization"), "Bearer access-2");

  const GoogleCredentials stored = read_token_file(token_file_);
  EXPECT_EQ(stored.token, "access-2");
  // The answer holds no refresh token, so the one in the file has to survive the rewrite; losing
  // it would force a new sign-in.
  EXPECT_EQ(stored.refresh_token, "refresh-secret");
  // The file came with "openid" too; after the refresh only the calendar scope is written.
  EXPECT_EQ(stored.scopes, std::vector<std::string>{std::string(CALENDAR_SCOPE)});
  ASSERT_TRUE(stored.expiry.has_value());
  // The expiry is counted from the moment of the refresh, so up to 60 seconds are allowed for a
  // slow run.
  EXPECT_NEAR(static_cast<double>((*stored.expiry - now_seconds()).count()), 3599.0, 60.0);
  // The rewritten file must still be closed to group and others, because it holds the refresh
  // token.
  EXPECT_EQ(std::filesystem::status(token_file_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Only the token file itself is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 1);
}

TEST_F(GoogleCalendarAuthentication, FailuresLeaveTheTokenFileAsItWas) {
  GoogleCredentials expired = fresh_credentials();
  expired.expiry = now_seconds() - std::chrono::minutes(1);
  write_token(expired);
  // Taken after the file is written and before the refresh, so that the comparison below covers
  // the failed attempt.
  const std::string before = read_file(token_file_);
  token_answer_ = test::json_answer(
      400,
      R"({"error": "invalid_grant", "error_description": "Token has been expired or revoked."})");

  GoogleCalendar refused(token_file_, google_.make_transport());
  int revocations = 0;
  // The callback must run once for the refusal, so a caller can mark the account without reading
  // the error text.
  refused.on_access_revoked([&] { ++revocations; });
  EXPECT_EQ(error_text([&] { refused.authenticate(); }), GoogleAccessRevoked().what());
  EXPECT_EQ(revocations, 1);
  EXPECT_EQ(read_file(token_file_), before);

  // Without a refresh token there is nothing to ask Google for. The client must fail by itself, as
  // the count of requests at the end confirms.
  expired.refresh_token.clear();
  write_token(expired);
  GoogleCalendar unrefreshable(token_file_, google_.make_transport());
  EXPECT_THAT(error_text([&] { unrefreshable.list_calendars(); }),
              HasSubstr("are no longer valid"));

  // A missing file is an error of its own that names the path, and no request is made for it
  // either.
  GoogleCalendar missing(folder_ / "absent.json", google_.make_transport());
  EXPECT_EQ(error_text([&] { missing.authenticate(); }),
            "Google token file not found: " + (folder_ / "absent.json").string());
  EXPECT_EQ(google_.requests().size(), 1u);  // only the refused refresh reached Google
}

// A client lives for hours and renews its token on the way: a refresh token that Google rotates
// during a run must reach the file, or the account is lost with the old one.
TEST_F(GoogleCalendarAuthentication, WritesATokenRenewedDuringARunBackToItsFile) {
  GoogleCredentials expired = fresh_credentials();
  expired.expiry = now_seconds() - std::chrono::minutes(1);
  write_token(expired);
  // A lifetime of 0 gives a token that is due for renewal as soon as it arrives. The first listing
  // still goes out with it; the second must renew it first.
  token_answer_ = test::json_answer(
      200, R"({"access_token": "access-2", "expires_in": 0, "token_type": "Bearer"})");
  GoogleCalendar client(token_file_, google_.make_transport());
  client.list_calendars();  // authenticates, with a token that must be renewed before the next use

  // This answer brings a new refresh token along with the access token, and from here on the old
  // one may be worthless.
  token_answer_ = test::json_answer(200, R"({"access_token": "access-3", "expires_in": 3599,
      "refresh_token": "refresh-rotated", "token_type": "Bearer"})");
  client.list_calendars();

  const GoogleCredentials stored = read_token_file(token_file_);
  // Both tokens must have reached the file. Writing after the first authentication alone would
  // leave access-2 and the old refresh token there.
  EXPECT_EQ(stored.token, "access-3");
  EXPECT_EQ(stored.refresh_token, "refresh-rotated");
  EXPECT_EQ(header_of(google_.requests().back(), "Authorization"), "Bearer access-3");
}

TEST(GoogleCredentialsRefresh, RenewsWithinTheMarginOrAQuarterOfAShorterLifetime) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    const char* token;
    std::optional<seconds> lifetime;  // none: read from a token file
    seconds left;
    bool renew;
  };
  // The margin is the smaller of a fixed span and a quarter of the lifetime. For 3599 s a quarter
  // is about 15 minutes, so the fixed span rules: 6 minutes left is enough, 4 is not. For 120 s
  // the quarter is 30 s, so 31 s left is enough and exactly 30 s is not. An unknown lifetime uses
  // the fixed span, and an empty token is renewed however long it has left.
  for (const Case& c : {Case{"access", std::nullopt, minutes(6), false},
                        Case{"access", std::nullopt, minutes(4), true},
                        Case{"access", seconds(3599), minutes(6), false},
                        Case{"access", seconds(3599), minutes(4), true},
                        Case{"access", seconds(120), seconds(31), false},
                        Case{"access", seconds(120), seconds(30), true},
                        Case{"access", seconds(0), seconds(0), true},
                        Case{"", seconds(3599), minutes(50), true}}) {
    GoogleCredentials credentials = fresh_credentials();
    credentials.token = c.token;
    credentials.lifetime = c.lifetime;
    // One reading of the clock serves both the expiry and the question; a second one could turn 31
    // s left into 30 and change the answer.
    const auto now = now_seconds();
    credentials.expiry = now + c.left;
    // In the message, -1 stands for an unknown lifetime.
    EXPECT_EQ(needs_refresh(credentials, now), c.renew)
        << (c.lifetime ? c.lifetime->count() : -1) << " s lifetime, " << c.left.count()
        << " s left";
  }
}

TEST_F(GoogleCalendarAuthentication, RenewsAnAttachedTokenInMemoryBeforeItRunsOut) {
  GoogleCredentials expiring = fresh_credentials();
  // Still valid, but inside the margin, so it must be renewed before its first use.
  expiring.expiry = now_seconds() + std::chrono::seconds(30);
  GoogleCalendar client(token_file_, google_.make_transport());
  client.attach_credentials(expiring);

  client.list_calendars();
  // The renewed token has 3599 s to run, so this listing must use it without asking for another.
  client.list_calendars();

  const auto requests = google_.requests();
  ASSERT_EQ(requests.size(), 3u);  // one refresh, then two listings with the new token
  EXPECT_EQ(requests[0].url, TOKEN_URI);
  EXPECT_EQ(header_of(requests[2], "Authorization"), "Bearer access-2");
  EXPECT_FALSE(std::filesystem::exists(token_file_));  // attached credentials are never written
}

TEST(GoogleCalendarClient, ErrorsCarryGoogleStatusAndMessage) {
  // Three kinds of failure, chosen by request: a Google error with its details, a server error
  // whose body is not JSON, and a connection that fails before there is an answer.
  test::ScriptedHttp google([](const TransportRequest& request) -> TransportResponse {
    if (request.url.find("/calendarList") != std::string::npos) {
      return test::json_answer(403, R"({"error": {"errors": [{"domain": "usageLimits",
          "reason": "quotaExceeded", "message": "Calendar usage limits exceeded."}], "code": 403,
          "message": "Calendar usage limits exceeded."}})");
    }
    if (request.method == "DELETE") return test::json_answer(500, "<html>oops</html>");
    throw AppError("Could not reach https://www.googleapis.com: Connection refused");
  });
  GoogleCalendar client("unused.json", google.make_transport());
  client.attach_credentials(fresh_credentials());
  // The message comes from Google's JSON when it can be read. An HTML body gives a fixed text
  // instead of a parse error, and a transport error passes through without a Google status in
  // front.
  EXPECT_EQ(error_text([&] { client.list_calendars(); }),
            "Google Calendar API error 403: Calendar usage limits exceeded.");
  EXPECT_EQ(error_text([&] { client.delete_event("primary", "e1"); }),
            "Google Calendar API error 500: no details given");
  EXPECT_EQ(error_text([&] { client.get_event("primary", "e1"); }),
            "Could not reach https://www.googleapis.com: Connection refused");
}

// An adopted copy is patched only on the revision just read: an answer without its ETag is asked
// for once more, and without one then nothing is written.
TEST(GoogleCalendarClient, AdoptsAnExistingCopyOnlyWithItsRevision) {
  // The same body serves as the insert and as the existing copy, so id and marker agree and the
  // revision alone decides whether the copy may be adopted.
  const std::string id = "tv" + std::string(32, '1');
  const nlohmann::ordered_json body = {{"id", id},
                                       {"summary", "Review"},
                                       {"extendedProperties", {{"private", {{"tavrinSource", "s"}}}}}};
  for (const bool second_read_has_etag : {false, true}) {
    SCOPED_TRACE(second_read_has_etag);
    int reads = 0;
    test::ScriptedHttp google([&](const TransportRequest& request) -> TransportResponse {
      // The 409 says that the id is taken, which sends the client on to read the copy.
      if (request.method == "POST") return test::json_answer(409, "{}");
      if (request.method == "GET") {
        nlohmann::ordered_json copy = body;
        // The counter goes up on each read whatever the case, as it stands first in the condition.
        // The first read lacks an ETag in both cases.
        if (++reads == 2 && second_read_has_etag) copy["etag"] = "\"7\"";
        return test::json_answer(200, copy.dump());
      }
      return test::json_answer(200, body.dump());
    });
    GoogleCalendar client("unused.json", google.make_transport());
    client.attach_credentials(fresh_credentials());

    if (second_read_has_etag) {
      EXPECT_EQ(client.create_native_event("primary", body), id);
      // The quotation marks belong to the ETag and must be sent back with it. The condition makes
      // Google refuse the patch if the copy has changed since it was read.
      EXPECT_EQ(header_of(google.requests().back(), "If-Match"), "\"7\"");
    } else {
      EXPECT_EQ(error_text([&] { client.create_native_event("primary", body); }),
                "Google sent the existing copy without a revision; it was left unchanged.");
      // The last request is a read, so no patch was sent.
      EXPECT_EQ(google.requests().back().method, "GET");
    }
    // Two reads in either case: the client asks again once and does not go on asking.
    EXPECT_EQ(reads, 2);
  }
}

// ---- The client against the fake Google service ----

constexpr const char* CALENDAR = "ann@example.com";
// The same address as it appears in a path, for the admin calls that tests write out by hand.
constexpr const char* CALENDAR_IN_PATH = "ann%40example.com";

// Runs the client with its real HTTP transport against a fake service in a process of its own.
// Tests look at the effect through the service's admin calls, which do not pass through the
// client.
class GoogleCalendarAgainstFake : public ::testing::Test {
 protected:
  GoogleCalendarAgainstFake() {
    fake_.add_account(CALENDAR, nlohmann::json::array({{{"id", CALENDAR},
                                                        {"summary", "Ann"},
                                                        {"primary", true},
                                                        {"time_zone", "Europe/Berlin"}}}));
    // The client gets credentials from a sign-in at the fake service. The request log is cleared
    // afterwards, so the counts in the tests start with their own calls.
    client_.attach_credentials(sign_in_at_fake(fake_, CALENDAR));
    fake_.admin("DELETE", "/_sim/requests");
  }

  // "YYYY-MM-DD HH:00:00" on the `offset`-th day from the test's first day.
  std::string wall_time(int offset, int hour) const {
    // Hours below 10 get a leading zero: day 0 and hour 9 give the first day followed by "
    // 09:00:00".
    return date::format("%F", first_day_ + date::days(offset)) + " " + (hour < 10 ? "0" : "") +
           std::to_string(hour) + ":00:00";
  }

  // The id depends on the day alone, so two meetings on one day are the same event to the client,
  // and meetings on different days get different copies.
  OutlookEvent meeting(int day, const std::string& subject) const {
    OutlookEvent event = legacy_event(wall_time(day, 10), wall_time(day, 11));
    event.id = std::int64_t{100 + day};
    event.subject = subject;
    return event;
  }

  GoogleEvent native_body(const std::string& id, const std::string& source,
                          const std::string& subject) const {
    // A native body, with the id and the source marker a caller has to add before creating it.
    // When the id turns out to be taken, the marker decides whether the existing event is the
    // client's own.
    OutlookEvent event = native_event(date::format("%F", first_day_) + "T14:00:00Z",
                                      date::format("%F", first_day_) + "T15:00:00Z");
    event.subject = subject;
    GoogleEvent body = build_event_body(event);
    body["id"] = id;
    body["extendedProperties"] = {{"private", {{std::string(SOURCE_PROPERTY), source}}}};
    return body;
  }

  // Asks the service directly. The list includes deleted events, so a summary may belong to a
  // cancelled one; "(absent)" tells an unknown id from an event with an empty summary.
  std::string stored_summary(const std::string& event_id) const {
    for (const auto& event :
         fake_.admin("GET", std::string("/_sim/calendars/") + CALENDAR_IN_PATH + "/events")) {
      if (event.value("id", "") == event_id) return event.value("summary", "");
    }
    return "(absent)";
  }

  // The request log's calls to the Calendar API that change something.
  std::vector<nlohmann::json> calendar_writes() const {
    // The path keeps token and admin requests out. Refused calls are included, since the log has
    // the status of each, and so tests can count a 409 or a 404 as a write.
    std::vector<nlohmann::json> writes;
    for (const auto& request : fake_.requests()) {
      if (request.at("method") != "GET" &&
          request.at("path").get<std::string>().starts_with("/calendar/v3")) {
        writes.push_back(request);
      }
    }
    return writes;
  }

  // The order matters: the service must run before its address is known, and both variables are
  // set before the client is built.
  test::FakeGoogleProcess fake_;
  test::ScopedEnvironmentVariable api_{"TAVRIN_GOOGLE_API_URL", fake_.base_url()};
  test::ScopedEnvironmentVariable zone_{"TZ", "Europe/Berlin"};
  GoogleCalendar client_{"unused.json"};
  // Two days ahead and cut to a whole day in UTC, so the events lie in the future whenever the
  // test runs.
  const date::sys_days first_day_ =
      date::floor<date::days>(std::chrono::system_clock::now()) + date::days(2);
};

TEST_F(GoogleCalendarAgainstFake, LegacyWritesNeverNotifyAndMissingEventsBecomeResults) {
  OutlookEvent review = meeting(0, "Review");
  review.attendees = std::vector<OutlookAttendee>{
      {"Guest", "guest@example.org", "req participant", std::nullopt},
      {std::nullopt, "opt@example.net", "opt participant", std::nullopt}};
  const std::string id = client_.create_event(CALENDAR, review, true, "p1");
  // The id can be worked out from the job and the event without asking Google, which is what makes
  // a lost mapping recoverable.
  EXPECT_EQ(id, copy_event_id(source_identity("p1", review.id_text())));
  review.subject = "Review (moved)";
  EXPECT_TRUE(client_.update_event(CALENDAR, id, review, true, "p1"));
  EXPECT_EQ(stored_summary(id), "Review (moved)");
  EXPECT_FALSE(client_.update_event(CALENDAR, "unknown0", review, false, "p1"));  // 404

  EXPECT_TRUE(client_.delete_event(CALENDAR, id));
  EXPECT_FALSE(client_.delete_event(CALENDAR, id));          // 410: already deleted
  EXPECT_FALSE(client_.delete_event(CALENDAR, "unknown0"));  // 404: never there
  // A deleted event can still be read, with the status "cancelled", while an id that never existed
  // gives no event. Callers have to check the status and not just the presence.
  const auto deleted = client_.get_event(CALENDAR, id);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ((*deleted)["status"], "cancelled");
  EXPECT_FALSE(client_.get_event(CALENDAR, "unknown0").has_value());

  const auto writes = calendar_writes();
  // One insert, two updates and three deletes. The three that the service refuses, with 404 or
  // 410, are in the log too and must also carry sendUpdates=none.
  ASSERT_EQ(writes.size(), 6u);
  for (const auto& write : writes) {
    SCOPED_TRACE(write.dump());
    EXPECT_EQ(write["query"].value("sendUpdates", ""), "none");
    // Deletes have no body to look into. In the others the masked addresses are a second guard,
    // besides sendUpdates, against mail to real guests.
    if (write["body"].is_object() && write["body"].contains("attendees")) {
      for (const auto& attendee : write["body"]["attendees"]) {
        EXPECT_THAT(attendee["email"].get<std::string>(), ::testing::EndsWith(".invalid"));
      }
    }
  }
}

// A classic copy's id and marker come from its job and event, so an insert whose answer or
// mapping was lost, or a copy the job deleted, never becomes a second copy.
TEST_F(GoogleCalendarAgainstFake, ClassicCopiesAreFoundAgainByTheirIdentity) {
  OutlookEvent review = meeting(0, "Review");
  const std::string id = client_.create_event(CALENDAR, review, false, "p1");
  review.subject = "Review (moved)";
  ASSERT_TRUE(client_.update_event(CALENDAR, id, review, false, "p1"));
  EXPECT_EQ(source_marker(client_.get_event(CALENDAR, id).value()),
            source_identity("p1", review.id_text()));  // a replacement keeps the marker

  // The second create finds its id taken and brings the existing copy up to date, so the caller
  // gets the same id with the new subject in place.
  review.subject = "Review (again)";
  EXPECT_EQ(client_.create_event(CALENDAR, review, false, "p1"), id);  // its mapping was lost
  EXPECT_EQ(stored_summary(id), "Review (again)");
  // A deleted event keeps its id at Google, so a plain insert would meet a conflict. The client
  // has to revive the cancelled copy, and the status below must be "confirmed" again.
  client_.delete_event(CALENDAR, id);
  EXPECT_EQ(client_.create_event(CALENDAR, review, false, "p1"), id);  // the job removed it
  EXPECT_EQ(client_.get_event(CALENDAR, id).value()["status"], "confirmed");
  // The job is part of the identity, so the same Outlook event copied by "p2" is a separate event.
  EXPECT_NE(client_.create_event(CALENDAR, review, false, "p2"), id);  // another job's copy

  // A copy made before copies had identities is replaced as it is, without a marker.
  const std::string old_copy =
      fake_.admin("POST", std::string("/_sim/calendars/") + CALENDAR_IN_PATH + "/events",
                  nlohmann::json::parse(build_event_body(review).dump()))["id"];
  ASSERT_TRUE(client_.update_event(CALENDAR, old_copy, review, false, "p1"));
  EXPECT_FALSE(source_marker(client_.get_event(CALENDAR, old_copy).value()).has_value());
  // The copy of p1, that of p2 and the one without a marker: neither the repeated creates nor the
  // revival has added another.
  EXPECT_EQ(fake_.admin("GET", std::string("/_sim/calendars/") + CALENDAR_IN_PATH + "/events")
                .size(),
            3u);
}

TEST_F(GoogleCalendarAgainstFake, NativeCreateAdoptsOnlyItsOwnLiveCopy) {
  const std::string own = "tv" + std::string(32, '1');
  EXPECT_EQ(client_.create_native_event(CALENDAR, native_body(own, "source-1", "First")), own);
  // The revision before the second create; the patch must name exactly this one.
  const std::string first_etag = client_.get_event(CALENDAR, own).value()["etag"];
  // The same identity again (a mapping lost in a crash): the existing copy is patched.
  EXPECT_EQ(client_.create_native_event(CALENDAR, native_body(own, "source-1", "Second")), own);
  EXPECT_EQ(stored_summary(own), "Second");
  const auto writes = calendar_writes();
  // The first insert, the insert refused with 409, and the patch that follows it. The reads in
  // between are not in this list.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1]["status"], 409);
  EXPECT_EQ(writes[2]["method"], "PATCH");
  // The id already stands in the path and is not sent again among the changes.
  EXPECT_FALSE(writes[2]["body"].contains("id"));
  EXPECT_EQ(writes[2]["headers"].value("If-Match", ""), first_etag);

  const std::string foreign = "tv" + std::string(32, '2');
  // This event has the id the client will ask for but another source, as if someone else had made
  // it. An equal id alone does not make it the client's own.
  GoogleEvent theirs = native_body(foreign, "someone-else", "Not ours");
  // Dumping and parsing turns the ordered body into the plain nlohmann::json used for the admin
  // calls.
  fake_.admin("POST", std::string("/_sim/calendars/") + CALENDAR_IN_PATH + "/events",
              nlohmann::json::parse(theirs.dump()));
  EXPECT_EQ(error_text([&] {
              client_.create_native_event(CALENDAR, native_body(foreign, "source-2", "Mine"));
            }),
            "Google event identity collision; existing event left unchanged.");
  EXPECT_EQ(stored_summary(foreign), "Not ours");

  const std::string deleted = "tv" + std::string(32, '3');
  // Created by the client and then deleted through the admin call, as a user would delete it in
  // Google. By default that deletion is respected, and the stored text stays "Gone".
  client_.create_native_event(CALENDAR, native_body(deleted, "source-3", "Gone"));
  fake_.admin("DELETE", std::string("/_sim/calendars/") + CALENDAR_IN_PATH + "/events/" + deleted);
  EXPECT_EQ(error_text([&] {
              client_.create_native_event(CALENDAR, native_body(deleted, "source-3", "Again"));
            }),
            "The matching Google event was deleted. Review it before recreating this event.");
  EXPECT_EQ(stored_summary(deleted), "Gone");
  // A copy the caller deleted itself comes back on request, with the new body.
  EXPECT_EQ(client_.create_native_event(CALENDAR, native_body(deleted, "source-3", "Back"),
                                        DeletedCopy::restore),
            deleted);
  const GoogleEvent restored = client_.get_event(CALENDAR, deleted).value();
  EXPECT_EQ(restored["status"], "confirmed");
  EXPECT_EQ(restored["summary"], "Back");
  // Someone else's event is not brought back either way.
  fake_.admin("DELETE", std::string("/_sim/calendars/") + CALENDAR_IN_PATH + "/events/" + foreign);
  // The source is compared before the wish to restore counts, so the restore option does not open
  // the way to a foreign event.
  EXPECT_EQ(error_text([&] {
              client_.create_native_event(CALENDAR, native_body(foreign, "source-2", "Mine"),
                                          DeletedCopy::restore);
            }),
            "Google event identity collision; existing event left unchanged.");
}

TEST_F(GoogleCalendarAgainstFake, NativeChangesAreConditionalOnTheEtag) {
  const std::string id = "tv" + std::string(32, '4');
  client_.create_native_event(CALENDAR, native_body(id, "source-4", "First"));
  // The revision that a caller would have stored; the first patch succeeds with it and by that
  // makes it stale.
  const std::string seen = client_.get_event(CALENDAR, id).value()["etag"];
  GoogleEvent rename = {{"summary", "Renamed"}};
  const GoogleEvent patched = client_.patch_native_event(CALENDAR, id, rename, seen);
  EXPECT_EQ(patched["summary"], "Renamed");
  EXPECT_NE(patched["etag"], seen);

  // Someone changed the event since `seen` was read: nothing is overwritten or deleted.
  EXPECT_THAT(error_text([&] {
                // The patch with the outdated revision is answered 412. This is an error to the
                // caller and not repeated with a newer revision, because the caller's change was
                // worked out from an older state.
                client_.patch_native_event(CALENDAR, id, {{"summary", "Stale"}}, seen);
              }),
              ::testing::StartsWith("Google Calendar API error 412: "));
  EXPECT_THAT(error_text([&] { client_.delete_native_event(CALENDAR, id, seen); }),
              ::testing::StartsWith("Google Calendar API error 412: "));
  EXPECT_EQ(stored_summary(id), "Renamed");

  // The revision returned by the patch is current, so the delete goes through without another
  // read.
  client_.delete_native_event(CALENDAR, id, patched["etag"]);
  EXPECT_EQ(client_.get_event(CALENDAR, id).value()["status"], "cancelled");
  // An event that is already gone is what the caller wanted, so 410 and 404 are not errors here,
  // even though the revision no longer fits.
  EXPECT_EQ(error_text([&] { client_.delete_native_event(CALENDAR, id, patched["etag"]); }),
            "");  // 410
  EXPECT_EQ(error_text([&] { client_.delete_native_event(CALENDAR, "unknown0", "\"1\""); }),
            "");  // 404
  for (const auto& write : calendar_writes()) {
    EXPECT_EQ(write["query"].value("sendUpdates", ""), "none");
    // Changes and deletes carry the condition, including those the service refused; an insert has
    // no earlier revision to name.
    if (write["method"] != "POST") {
      EXPECT_TRUE(write["headers"].contains("If-Match")) << write.dump();
    }
  }
}

TEST_F(GoogleCalendarAgainstFake, ListsEveryPageOfSingleEventsAndInstances) {
  // Two items to a page force paging with few events. The client goes on asking for 2500, so the
  // service sets the page size.
  fake_.admin("POST", "/_sim/page-size", {{"max", 2}});
  std::vector<std::string> singles;
  for (int day = 0; day < 4; ++day) {
    singles.push_back(
        client_.create_event(CALENDAR, meeting(day, "Day " + std::to_string(day)), false, "p1"));
  }
  // Leaves a cancelled event inside the time range; it must not appear among the results.
  client_.delete_event(CALENDAR, singles[3]);
  // A daily series of three. Since the client asks for single events, it has to come back as three
  // instances and not as one event with a rule.
  fake_.admin("POST", std::string("/_sim/calendars/") + CALENDAR_IN_PATH + "/events",
              {{"summary", "Standup"},
               {"start",
                {{"dateTime", date::format("%F", first_day_) + "T09:00:00"},
                 {"timeZone", "Europe/Berlin"}}},
               {"end",
                {{"dateTime", date::format("%F", first_day_) + "T09:15:00"},
                 {"timeZone", "Europe/Berlin"}}},
               {"recurrence", {"RRULE:FREQ=DAILY;COUNT=3"}}});
  // The creates and the delete are cleared from the log, so that it holds the listing alone.
  fake_.admin("DELETE", "/_sim/requests");

  // From a day before the first event and eight days long, so no event is missing merely because
  // it lies at the edge.
  const std::chrono::sys_seconds start(first_day_.time_since_epoch() - std::chrono::hours(24));
  const auto events = client_.list_events(CALENDAR, start, start + std::chrono::hours(24 * 8));

  std::vector<std::string> summaries;
  // The events are kept by id. Three entries named "Standup" therefore show that the instances
  // have ids of their own and do not replace one another.
  for (const auto& [id, event] : events) summaries.push_back(event["summary"]);
  EXPECT_THAT(summaries, ::testing::UnorderedElementsAre("Day 0", "Day 1", "Day 2", "Standup",
                                                         "Standup", "Standup"));
  const auto requests = fake_.requests();
  EXPECT_EQ(requests.size(), 3u);  // six items, two to a page
  for (const auto& request : requests) {
    EXPECT_EQ(request["query"].value("singleEvents", ""), "true");
    EXPECT_EQ(request["query"].value("maxResults", ""), "2500");
    EXPECT_EQ(request["status"], 200);
  }
  EXPECT_EQ(error_text([&] {
              client_.list_events("nobody@example.com", start, start + std::chrono::hours(1));
            }),
            "Google Calendar API error 404: Not Found");
}

TEST_F(GoogleCalendarAgainstFake, NoRequestOutlastsItsTimeLimit) {
  // The service holds its answer for 3 s. The whole call has to end in under 2 s, so it is the
  // limit of 300 ms that must cut it off.
  GoogleCalendar impatient(
      "unused.json", std::make_unique<CurlHttpTransport>(
                         TransportLimits{std::chrono::seconds(2), std::chrono::milliseconds(300)}));
  impatient.attach_credentials(sign_in_at_fake(fake_, CALENDAR));
  // The delay applies to one request, so the second listing is answered at once. It is set after
  // the sign-in, which it should not touch.
  fake_.admin("POST", "/_sim/faults",
              {{"path_contains", "calendarList"}, {"delay_ms", 3000}, {"count", 1}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(error_text([&] { impatient.list_calendars(); }),
              ::testing::StartsWith("Could not reach " + fake_.base_url() + ": "));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // A cut-off request must leave the transport in working order for the next one.
  EXPECT_EQ(impatient.list_calendars().size(), 1u);  // the same client goes on working afterwards
}

TEST_F(GoogleCalendarAgainstFake, ExpiredTokenIsRefreshedAndWrittenBackAtomically) {
  test::TempDir folder;
  const auto token_file = folder / "account.json";
  // With a lifetime of 0 the sign-in yields a token that has already run out. The lifetime is
  // raised again before the client starts, so that the refresh gets a token worth keeping.
  fake_.admin("POST", "/_sim/token-lifetime", {{"seconds", 0}});
  write_token_file(token_file, sign_in_at_fake(fake_, CALENDAR));
  const GoogleCredentials expired = read_token_file(token_file);
  fake_.admin("POST", "/_sim/token-lifetime", {{"seconds", 3599}});

  GoogleCalendar client(token_file);
  EXPECT_EQ(client.list_calendars().size(), 1u);

  const GoogleCredentials stored = read_token_file(token_file);
  // The access token is new and the refresh token is the old one. The 3599 s granted leave a good
  // margin over the 50 minutes asked for below.
  EXPECT_NE(stored.token, expired.token);
  EXPECT_EQ(stored.refresh_token, expired.refresh_token);
  ASSERT_TRUE(stored.expiry.has_value());
  EXPECT_GT(*stored.expiry, now_seconds() + std::chrono::minutes(50));
  EXPECT_EQ(std::filesystem::status(token_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // One entry in the folder: the rewrite has left no temporary file beside the token file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);

  // Revoked at Google: the next refresh fails and the file stays as it was.
  fake_.admin("POST", "/_sim/token-lifetime", {{"seconds", 0}});
  // The sign-in has to come before the account is revoked, and `before` is read between the two,
  // so the file holds credentials that were good when they were written.
  write_token_file(token_file, sign_in_at_fake(fake_, CALENDAR));
  const std::string before = read_file(token_file);
  fake_.admin("POST", "/_sim/revoke", {{"email", CALENDAR}});
  GoogleCalendar revoked(token_file);
  // The client has to tell a revoked account from other failures. It does not empty or rewrite the
  // file, so nothing is lost until the user signs in again.
  EXPECT_EQ(error_text([&] { revoked.authenticate(); }), GoogleAccessRevoked().what());
  EXPECT_EQ(read_file(token_file), before);
}

}  // namespace
}  // namespace tavrin
