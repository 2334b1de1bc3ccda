// The Outlook event record: absent fields stay absent through JSON, present nulls stay null, and
// consumers read what is missing as empty text or false.
#include "outlook_event.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/app_error.h"

namespace tavrin {
namespace {

using Json = nlohmann::ordered_json;

// Feeds small JSON records through the parser and back, then reads single members with the helpers
// consumers use. The tests pin three states for a member: absent, present but null, and present
// with a value. They also pin the refusal of values of the wrong type, down to the name in the
// error text.
TEST(OutlookEvent, JsonKeepsAbsentMembersAbsentAndNullsNull) {
  const Json legacy = Json::parse(R"({
    "id": 4711, "subject": "Planning", "location": "missing value",
    "start_time": "Monday, January 5, 2026 at 9:00:00\u202fAM", "timezone": null, "all_day": false,
    "reminder_minutes": 15, "is_recurring": true, "rrule": "FREQ=WEEKLY;BYDAY=MO", "ical_uid": null,
    "recurrence_id": null, "exdates": ["TZID=Europe/Berlin:20260112T090000", "20260119"],
    "attendees": [{"name": "Ann", "email": "ann@example.com", "role": "REQ-PARTICIPANT"}]
  })");
  const Json native = Json::parse(R"({
    "id": "hx:00ff", "calendar_id": -281474976710655, "source": "native", "subject": "Ünïcode ✓",
    "attendees": [], "attendees_complete": true, "cancelled": false,
    "original_start": "2026-01-05T09:00:00+00:00", "original_date": null
  })");
  // Ordered JSON compares members in sequence, so equality also demands that writing keeps the
  // order of these records.
  for (const Json& record : {legacy, native}) {
    EXPECT_EQ(to_json(outlook_event_from_json(record)), record);
  }
  const OutlookEvent event = outlook_event_from_json(legacy);
  EXPECT_EQ(event.id_text(), "4711");
  EXPECT_EQ(outlook_event_from_json(native).id_text(), "hx:00ff");
  // The outer optional says whether the member was there, the inner one whether it held a value. A
  // null timezone therefore passes this check and fails the next.
  ASSERT_TRUE(event.timezone.has_value());
  EXPECT_FALSE(event.timezone->has_value());
  EXPECT_FALSE(event.attendees->front().status.has_value());
}

TEST(OutlookEvent, MissingFieldsReadAsEmptyTextFalseOrNull) {
  const OutlookEvent empty = outlook_event_from_json(Json::object());
  EXPECT_EQ(empty.id_text(), "");
  EXPECT_EQ(text_or_empty(empty.subject), "");
  EXPECT_EQ(text_or_empty(empty.rrule), "");
  EXPECT_FALSE(flag(empty.all_day));
  EXPECT_FALSE(flag(empty.attendees_complete));
  EXPECT_EQ(to_json(empty), Json::object());

  OutlookEvent with_null_rrule;
  // With no argument the member becomes present but holds no text, the state a JSON null gives.
  with_null_rrule.rrule.emplace();
  EXPECT_EQ(text_or_empty(with_null_rrule.rrule), "");
}

TEST(OutlookEvent, UnreadableMembersAreRefusedByName) {
  // The cases put a wrong type at different depths: a member, a list, a list's element, and
  // finally the whole document.
  for (const char* text : {R"({"all_day": "yes"})", R"({"id": 1.5})", R"({"reminder_minutes": "15"})",
                           R"({"attendees": {"email": "x"}})", R"({"attendees": [{"email": 7}]})",
                           R"({"exdates": "20260112"})", R"({"exdates": [20260112]})",
                           R"([1, 2])"}) {
    EXPECT_THROW(outlook_event_from_json(Json::parse(text)), AppError) << text;
  }
  try {
    outlook_event_from_json(Json::parse(R"({"subject": 12})"));
    // Reached only when nothing was thrown, which would otherwise let the test pass unnoticed.
    FAIL();
  } catch (const AppError& error) {
    EXPECT_STREQ(error.what(), "Outlook event record has an unreadable subject.");
  }
}

}  // namespace
}  // namespace tavrin
