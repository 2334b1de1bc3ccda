// The calendar view's shared answer text: the bytes the sorted events serialise to, produced once
// and shared until any write to the event cache, by this database or another connection, drops it.
#include "calendar_payload.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calendar_view.h"
#include "support/cached_row.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

using Json = nlohmann::ordered_json;

// Ending late that day, with an attendee: every kind of member is in the text.
EventCacheRow cached(const std::string& pair_id, const std::string& outlook_id,
                     const std::string& subject, const std::string& start) {
  EventCacheRow row = test::cached_row(pair_id, outlook_id, subject, start, "2026-03-03T23:00:00");
  row.attendees = R"([{"email":"ada@example.com","name":"Ada","role":"","status":""}])";
  row.attendee_count = 1;
  return row;
}

// What a whole document of these events, read back from the database, dumps to.
std::string serialised(SyncDB& db, const std::vector<std::pair<std::string, std::string>>& keys) {
  Json events = Json::array();
  for (const auto& [pair_id, outlook_id] : keys) {
    events.push_back(serialize_row(*db.get_cached_event(pair_id, outlook_id)));
  }
  return events.dump(-1, ' ', false, Json::error_handler_t::replace);
}

class CalendarPayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.replace_event_cache("p1", {cached("p1", "a", "Beta", "2026-03-03T10:00:00"),
                                   cached("p1", "b", "Zed", "2026-03-03T09:00:00"),
                                   cached("p1", "c", "Alpha", "2026-03-03T10:00:00")});
    // Not valid UTF-8: replaced in the text as in every other answer.
    db_.replace_event_cache("p2", {cached("p2", "d", "Alpha", "2026-03-03T10:00:00"),
                                   cached("p2", "e", "Caf\xe9", "2026-03-03T08:00:00")});
  }

  std::shared_ptr<const std::string> both_jobs() {
    return cache_.events_json(db_, {"p1", "p2"}, std::nullopt, std::nullopt);
  }

  test::TempDir dir_;
  SyncDB db_{dir_ / "sync_state.db"};
  CalendarPayloadCache cache_;
};

TEST_F(CalendarPayloadTest, TextIsTheEventsSortedByStartAndSubjectThenByJob) {
  EXPECT_EQ(*both_jobs(),
            serialised(db_, {{"p2", "e"}, {"p1", "b"}, {"p1", "c"}, {"p2", "d"}, {"p1", "a"}}));
  EXPECT_EQ(*cache_.events_json(db_, {"p2"}, std::nullopt, "2026-03-03T09:00:00"),
            serialised(db_, {{"p2", "e"}}));
  EXPECT_EQ(*cache_.events_json(db_, {}, std::nullopt, std::nullopt), "[]");
}

TEST_F(CalendarPayloadTest, OneTextIsSharedUntilAWriteToTheEventCache) {
  const std::filesystem::path path = dir_ / "sync_state.db";
  struct Case {
    const char* write;
    std::function<void()> make;
    std::vector<std::pair<std::string, std::string>> expected;
  };
  const std::vector<Case> cases = {
      {"hide",
       [&] { db_.update_cached_status("p1", "b", "hidden", "Hidden by you."); },
       {{"p2", "e"}, {"p1", "b"}, {"p1", "c"}, {"p2", "d"}, {"p1", "a"}}},
      {"another connection",
       [&] { SyncDB(path).update_cached_status("p2", "e", "synced", std::nullopt); },
       {{"p2", "e"}, {"p1", "b"}, {"p1", "c"}, {"p2", "d"}, {"p1", "a"}}},
      {"snapshot",
       [&] { db_.replace_event_cache("p1", {cached("p1", "f", "New", "2026-03-03T07:00:00")}); },
       {{"p1", "f"}, {"p2", "e"}, {"p2", "d"}}},
      {"reset", [&] { db_.clear_event_cache("p1"); }, {{"p2", "e"}, {"p2", "d"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    const auto first = both_jobs();
    EXPECT_EQ(both_jobs(), first) << "produced again without a write";
    c.make();
    const auto after = both_jobs();
    EXPECT_EQ(*after, serialised(db_, c.expected));
    EXPECT_NE(*after, *first);
  }
}

}  // namespace
}  // namespace tavrin
