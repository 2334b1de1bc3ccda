// Batch envelopes: what is written is read back part by part by an independent reader, and Google's
// multipart answers are matched to their calls whatever their line endings and order.
#include "google_batch.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scripted_batch.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// The parts are split by test::multipart_parts instead of the code that wrote them, and compared
// as whole texts, so a changed header, blank line or length shows. Content-IDs count from 0 in the
// order of the calls.
TEST(BatchEnvelope, EachCallIsAPartHoldingItsWholeRequest) {
  // A body that imitates a part of its own stays inside its part.
  const std::string sly = R"({"summary": "\r\n--batch_\r\nContent-Type: application/http"})";
  const BatchEnvelope envelope =
      write_batch({{"POST", "/calendar/v3/calendars/a%40b/events?sendUpdates=none", "{}"},
                   {"POST", "/calendar/v3/calendars/a%40b/events?sendUpdates=none", sly}});

  // The rest of the boundary differs from one envelope to the next, so the test fixes its prefix
  // and hands the whole content type to the reader below.
  EXPECT_THAT(envelope.content_type, StartsWith("multipart/mixed; boundary=batch_"));
  EXPECT_THAT(test::multipart_parts(envelope.content_type, envelope.body),
              ElementsAre("Content-Type: application/http\r\n"
                          "Content-ID: <item-0>\r\n\r\n"
                          "POST /calendar/v3/calendars/a%40b/events?sendUpdates=none HTTP/1.1\r\n"
                          "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
                          "Content-Type: application/http\r\n"
                          "Content-ID: <item-1>\r\n\r\n"
                          "POST /calendar/v3/calendars/a%40b/events?sendUpdates=none HTTP/1.1\r\n"
                          "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(sly.size()) + "\r\n\r\n" + sly));
  // Every envelope has a boundary of its own.
  EXPECT_NE(write_batch({}).content_type, write_batch({}).content_type);
}

// One part of an answer: Content-ID `id` (none when empty) holding `response`.
std::string answer_part(const std::string& id, const std::string& response) {
  // An empty id drops the whole Content-ID line but keeps the blank line that ends the part's
  // headers. The close delimiter is left to the caller, which lets a case leave it out.
  return "--batch_zz\r\nContent-Type: application/http\r\n" +
         (id.empty() ? "" : "Content-ID: <" + id + ">\r\n") + "\r\n" + response + "\r\n";
}

std::string lf_only(std::string text) {
  // Erasing the carriage return leaves `at` on the line feed, so the search goes on from there:
  // "a\r\nb" is cut at 1 and becomes "a\nb". A carriage return without a line feed stays.
  for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
    text.erase(at, 1);
  }
  return text;
}

// Status, ETag and body of each call's answer; "none" for a call without one.
std::vector<std::string> summaries(const std::vector<std::optional<TransportResponse>>& answers) {
  std::vector<std::string> found;
  for (const auto& answer : answers) {
    found.push_back(answer ? std::to_string(answer->status) + " " +
                                 answer->header("etag").value_or("-") + " " + answer->body
                           : "none");
  }
  return found;
}

struct AnswerCase {
  const char* name;
  std::string content_type;
  std::string body;
  std::vector<std::string> expected;
};

TEST(BatchAnswer, MatchesEachAnswerToItsCall) {
  // The answer to call 0; `duplicate` below is the answer to call 1. They differ in status, ETag
  // and body, so a swapped pair cannot pass.
  const std::string made =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n"
      "ETag: \"7\"\r\n\r\n{\"id\": \"a\"}";
  const std::string duplicate =
      "HTTP/1.1 409 Conflict\r\nContent-Type: application/json\r\n\r\n{\"error\": {}}";
  // The part for item 1 comes first, so matching by position would give call 0 the 409. The
  // preamble before the first delimiter must not be taken for a part.
  const std::string google = "preamble Google may send\r\n" +
                             answer_part("response-item-1", duplicate) +
                             answer_part("response-item-0", made) + "--batch_zz--\r\n";
  const std::vector<std::string> both = {"200 \"7\" {\"id\": \"a\"}", "409 - {\"error\": {}}"};
  // The cases with two calls but fewer usable parts expect "none" in the place of the missing
  // answer. Without a close delimiter the first part still counts, since the delimiter of the
  // second ends it, while the second may have been cut short.
  const std::vector<AnswerCase> cases = {
      {"Google's form, answers out of order", "multipart/mixed; boundary=batch_zz", google, both},
      {"line feeds alone, quoted boundary", "multipart/mixed; boundary=\"batch_zz\"",
       lf_only(google), both},
      {"no Content-ID: the order of the parts", "multipart/mixed; boundary=batch_zz",
       answer_part("", made) + answer_part("", duplicate) + "--batch_zz--", both},
      {"a call without an answer, an id of no call, an unreadable status",
       "multipart/mixed; boundary=batch_zz",
       answer_part("response-item-0", made) + answer_part("response-item-9", duplicate) +
           answer_part("response-item-1", "HTTP/1.1 OK\r\n\r\n") + "--batch_zz--",
       {both[0], "none"}},
      {"a part the close delimiter never ends",
       "multipart/mixed; boundary=batch_zz",
       answer_part("response-item-0", made) + answer_part("response-item-1", duplicate),
       {both[0], "none"}},
      {"no multipart answer", "application/json", "{\"error\": {}}", {"none", "none"}},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TransportResponse envelope{200, {{"content-type", c.content_type}}, c.body};
    // The reader is told the number of calls, 2, because the parts cannot be relied on for it: an
    // answer for item 9 is dropped, and a plain JSON answer still gives two empty results.
    EXPECT_EQ(summaries(read_batch_answer(envelope, 2)), c.expected);
  }
}

}  // namespace
}  // namespace tavrin
