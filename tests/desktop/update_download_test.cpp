/*
 * Downloads from a local HTTPS server and checks what the callbacks receive, which size limit
 * holds and which addresses are refused. A test first tells the server how to deliver a path, then
 * calls fetch(), which gathers the announced lengths, the bytes and the error text into one
 * Received for the test to compare.
 */
#include "update_download.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_text.h"
#include "support/https_test_server.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

using test::HttpsTestServer;
using Delivery = HttpsTestServer::Delivery;

// server_ is built from folder_'s path, so folder_ has to stay declared before it.
class UpdateDownloadTest : public ::testing::Test {
 protected:
  UpdateDownloadTest() : server_(folder_.path()) {}

  // `starts` gets one entry per call of the start callback, so it shows both how often that was
  // called and with which length; an empty optional means that no length was announced.
  struct Received {
    std::vector<std::optional<std::uint64_t>> starts;
    std::string body;
    std::string error;
  };

  // The callbacks write into `received` by reference, so whatever arrived before a failure is
  // still there beside the error text.
  Received fetch(const std::string& url, std::uint64_t max_bytes) {
    Received received;
    received.error = test::error_text([&] {
      download_https(
          {url, server_.ca_file(), "the test file"}, {.max_bytes = max_bytes},
          {[&](std::optional<std::uint64_t> length) { received.starts.push_back(length); },
           [&](std::string_view bytes) { received.body.append(bytes); }});
    });
    return received;
  }

  test::TempDir folder_;
  HttpsTestServer server_;
  const std::string body_ = std::string(300000, 'a') + "end";
};

TEST_F(UpdateDownloadTest, DeliversTheWholeBodyWithAndWithoutLength) {
  struct Case {
    Delivery delivery;
    std::optional<std::uint64_t> announced;
  };
  // The limit equals the body's size, 300003 bytes, so a body that exactly reaches it must pass.
  // Chunked delivery announces no length, which must show up as one start call with an empty
  // optional.
  for (const auto& c : {Case{Delivery::whole, body_.size()}, Case{Delivery::chunked, {}}}) {
    server_.serve("/file", body_, c.delivery);
    const Received received = fetch(server_.url("/file"), body_.size());
    EXPECT_EQ(received.error, "");
    EXPECT_EQ(received.starts, std::vector{c.announced});
    // Compared as a truth value, so a failure does not print two texts of 300003 characters.
    EXPECT_TRUE(received.body == body_);
  }
}

TEST_F(UpdateDownloadTest, FollowsRedirectsToHttpsOnly) {
  server_.serve("/file", body_);
  server_.serve("/moved", server_.url("/file"), Delivery::redirect);
  // Dropping the 5 characters of "https" leaves "://" and the rest, so the target differs from the
  // working address in its scheme alone.
  server_.serve("/to-plain", "http" + server_.url("/file").substr(5), Delivery::redirect);

  EXPECT_TRUE(fetch(server_.url("/moved"), body_.size()).body == body_);
  const Received plain = fetch(server_.url("/to-plain"), body_.size());
  EXPECT_TRUE(plain.error.starts_with("Could not download the test file: ")) << plain.error;
  EXPECT_EQ(plain.body, "");
}

TEST_F(UpdateDownloadTest, RefusesWhatIsNotAWholeAnswerWithinTheLimit) {
  server_.serve("/whole", body_);
  server_.serve("/chunked", body_, Delivery::chunked);
  server_.serve("/cut", body_, Delivery::cut_off);
  struct Case {
    std::string path;
    std::uint64_t max_bytes;
    std::string expected;
  };
  // With an announced length of 300003, the limit of 1000 can be applied before any data is taken.
  // The chunked answer has to be counted as it arrives, and the bytes handed over must still not
  // exceed 100000. "/missing" was not served, hence the 404.
  const std::vector<Case> cases = {
      {"/whole", 1000, "The download of the test file is larger than 1000 bytes; it was stopped."},
      {"/chunked", 100000,
       "The download of the test file is larger than 100000 bytes; it was stopped."},
      {"/cut", body_.size(), "The download of the test file was cut off before it was complete."},
      {"/missing", body_.size(), "The update server answered 404 for the test file."},
  };
  for (const auto& c : cases) {
    const Received received = fetch(server_.url(c.path), c.max_bytes);
    EXPECT_EQ(received.error, c.expected) << c.path;
    EXPECT_LE(received.body.size(), c.max_bytes) << c.path;
  }
  // The refusal comes before the start callback, so no progress is shown for a download that is
  // too large.
  EXPECT_TRUE(fetch(server_.url("/whole"), 1000).starts.empty());
}

TEST_F(UpdateDownloadTest, RefusesEveryAddressButHttps) {
  for (const std::string url : {"http://127.0.0.1:9/file", "ftp://127.0.0.1/file",
                                "file:///etc/passwd", "127.0.0.1/file"}) {
    EXPECT_EQ(fetch(url, 1000).error,
              "Mirolet downloads the test file over HTTPS only, not from " + url + ".");
  }
}

}  // namespace
}  // namespace tavrin
