// The account manager against the fake Google service: sign-in through the loopback listener and
// fake-browser, the checks that keep an existing connection, the index, listings that tell the
// three account states apart, the choice of a job's client, and the legacy token migration.
#include "google_accounts.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/error_text.h"
#include "support/environment_variable.h"
#include "support/fake_google_process.h"
#include "support/fake_google_sign_in.h"
#include "support/temp_dir.h"
#include "util/app_error.h"
#include "util/sha256.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Each test gets its own fake Google service and temporary folder, and drives GoogleAccountManager
// through a real sign-in: connect_as() tells the service who will sign in next, and
// connect_account() then opens the browser program named by BROWSER. Results are checked in the
// token files, the index, the collected log lines and the service's request log. A manager created
// later on the same folder knows only what is on disk, much like a restarted backend. The
// migration tests write token.json before creating the manager, because its constructor does the
// migration.
const std::string ANN = "ann@example.com";
const std::string BOB = "bob@example.com";
const std::string TEAM_CALENDAR = "team@group.calendar.google.com";

// Reads bytes unchanged, so before and after can be compared exactly. A missing file gives an
// empty string, not an error.
std::string read_file(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the text is
// written out before the caller goes on.
void write_file(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

using test::error_text;

// The primary calendar a client sees: which account it belongs to.
std::string account_of(GoogleCalendar& client) {
  for (const auto& calendar : client.list_calendars()) {
    if (calendar.primary) return calendar.id;
  }
  // Without a primary calendar the result equals no account's address, so the comparison in the
  // test fails.
  return "";
}

// The real transport, except that code exchanges lose their refresh token, as when Google does not
// grant offline access.
class WithoutRefreshToken final : public HttpTransport {
 public:
  TransportResponse send(const TransportRequest& request) override {
    TransportResponse response = real_.send(request);
    // Only the exchange of a sign-in code carries this grant type; token renewals and calendar
    // calls pass through untouched.
    if (request.body.find("grant_type=authorization_code") != std::string::npos) {
      nlohmann::json answer = nlohmann::json::parse(response.body);
      answer.erase("refresh_token");
      response.body = answer.dump();
    }
    return response;
  }

 private:
  CurlHttpTransport real_;
};

class GoogleAccounts : public ::testing::Test {
 protected:
  // Ann can reach two calendars and Bob one, which is where the counts 2 and 1 in the expected
  // account records come from.
  GoogleAccounts() {
    fake_.add_account(ANN,
                      nlohmann::json::array({{{"id", ANN}, {"summary", "Ann"}, {"primary", true}},
                                             {{"id", TEAM_CALENDAR}, {"summary", "Team"}}}));
    fake_.add_account(
        BOB, nlohmann::json::array({{{"id", BOB}, {"summary", "Bob"}, {"primary", true}}}));
    write_file(folder_ / "credentials.json", fake_.credentials().dump());
    fs::create_directories(data_dir_);
  }

  // Returns a new value at each call, so a test can change one field for one manager. All managers
  // still share the data folder and append to the same lines_.
  GoogleAccountSettings settings() {
    return {data_dir_, folder_ / "credentials.json",
            [this](const std::string& line) { lines_.push_back(line); }, make_curl_transport,
            std::chrono::seconds(20)};
  }

  GoogleAccountRecord connect_as(GoogleAccountManager& manager, const std::string& chosen,
                                 std::optional<std::string> expected = std::nullopt,
                                 const std::set<std::string>& required = {}) {
    // Has to come before connect_account(), which returns only when the sign-in has ended.
    fake_.admin("POST", "/_sim/next-sign-in", {{"email", chosen}});
    return manager.connect_account(std::move(expected), required);
  }

  // The name is the first 20 hex digits of the hash of the account id. Nothing is lowercased here,
  // so pass the id as it is stored, in lower case.
  fs::path token_file(const std::string& account) const {
    return data_dir_ / "google_accounts" / (sha256_hex(account).substr(0, 20) + ".json");
  }
  fs::path index_file() const { return data_dir_ / "google_accounts" / "index.json"; }
  // Throws if the index is missing, since an empty text is not valid JSON; use it only after an
  // account was stored.
  nlohmann::json index() const { return nlohmann::json::parse(read_file(index_file())); }
  std::vector<std::string> index_ids() const {
    std::vector<std::string> ids;
    for (const auto& entry : index()) ids.push_back(entry.at("id"));
    return ids;
  }
  // Compares whole lines, so a message with anything added before or after it does not count.
  bool logged(const std::string& line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

  // Declared first because api_ below asks it for its address. Members are destroyed in reverse,
  // so both environment variables are put back before the service stops.
  test::FakeGoogleProcess fake_;
  test::TempDir folder_;
  const fs::path data_dir_ = folder_ / "data";
  test::ScopedEnvironmentVariable api_{"TAVRIN_GOOGLE_API_URL", fake_.base_url()};
  test::ScopedEnvironmentVariable browser_{"BROWSER",
                                           std::string(TAVRIN_SIM_BIN_DIR) + "/fake-browser"};
  std::vector<std::string> lines_;
};

// Follows one account from sign-in to use: the record returned, the files left on disk, the client
// handed out, and the calendars found through it.
TEST_F(GoogleAccounts, SignInStoresTheAccountAndHandsOutClients) {
  GoogleAccountManager manager(settings());
  const GoogleAccountRecord connected = connect_as(manager, ANN);

  EXPECT_EQ(connected, (GoogleAccountRecord{ANN, ANN, true, false, 2}));
  // Only the owner may read or write the file that holds the tokens; the mask leaves the
  // permission bits alone for the comparison.
  EXPECT_EQ(fs::status(token_file(ANN)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const GoogleCredentials stored = read_token_file(token_file(ANN));
  EXPECT_FALSE(stored.refresh_token.empty());
  EXPECT_EQ(index(),
            nlohmann::json::parse(R"([{"id": "ann@example.com", "email": "ann@example.com"}])"));
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir_ / "google_accounts"), {}),
            2);  // no stray temporary file

  EXPECT_THAT(manager.list_accounts(), ElementsAre(GoogleAccountRecord{ANN, ANN, true, false, 2}));
  EXPECT_TRUE(manager.any_connected());
  // The account is found whatever the case of the letters, and the stored lower-case id is what
  // comes back elsewhere.
  const auto client = manager.get_client("Ann@Example.COM");
  EXPECT_EQ(account_of(*client), ANN);
  EXPECT_EQ(manager.get_client(ANN), client);  // cached for this thread
  EXPECT_THAT(manager.list_all_calendars(),
              ElementsAre(GoogleCalendarRecord{ANN, "Ann", true, ANN, ANN},
                          GoogleCalendarRecord{TEAM_CALENDAR, "Team", false, ANN, ANN}));
  EXPECT_EQ(manager.find_account_for_calendar(TEAM_CALENDAR), ANN);
  EXPECT_EQ(manager.find_account_for_calendar("other@group.calendar.google.com"), std::nullopt);

  EXPECT_TRUE(logged("Starting Google account OAuth flow"));
  EXPECT_TRUE(logged("Connected Google account " + ANN));
  // Checks every line logged so far, so this loop belongs after the calls whose logging it covers.
  for (const std::string& line : lines_) {
    EXPECT_THAT(line, Not(HasSubstr(stored.refresh_token)));
    EXPECT_THAT(line, Not(HasSubstr(stored.token)));
  }

  // Every thread shares the account's client, and so its pace under Google's quota.
  std::shared_ptr<GoogleCalendar> other;
  // Joined at once, so the other thread has finished writing the pointer before it is compared.
  std::thread([&] { other = manager.get_client(ANN); }).join();
  EXPECT_EQ(other, client);
}

// The index goes from Ann, Bob to Bob, Ann. The expected account is given in other letter case and
// the required calendar is one Ann can reach, so both checks pass.
TEST_F(GoogleAccounts, ReconnectMovesTheAccountToTheEndOfTheIndex) {
  GoogleAccountManager manager(settings());
  connect_as(manager, ANN);
  connect_as(manager, BOB);
  // Holding the old client keeps its address in use, so the inequality below cannot fail or pass
  // by a new object landing in the same place.
  const auto old_client = manager.get_client(ANN);
  connect_as(manager, ANN, "ANN@example.com", {TEAM_CALENDAR});
  EXPECT_THAT(index_ids(), ElementsAre(BOB, ANN));
  EXPECT_NE(manager.get_client(ANN), old_client);  // the new token is used from now on
  std::vector<std::string> listed;
  for (const auto& account : manager.list_accounts()) listed.push_back(account.id);
  EXPECT_THAT(listed, ElementsAre(BOB, ANN));
}

// Each attempt breaks one condition and must leave both files byte for byte as they were after the
// first sign-in.
TEST_F(GoogleAccounts, FailedChecksKeepTheExistingConnection) {
  GoogleAccountManager manager(settings());
  connect_as(manager, ANN);
  const std::string token_before = read_file(token_file(ANN));
  const std::string index_before = read_file(index_file());
  // The count of two, index and Ann's token, also catches temporary files left behind by a failed
  // attempt.
  const auto unchanged = [&] {
    EXPECT_EQ(read_file(token_file(ANN)), token_before);
    EXPECT_EQ(read_file(index_file()), index_before);
    EXPECT_FALSE(fs::exists(token_file(BOB)));
    EXPECT_EQ(std::distance(fs::directory_iterator(data_dir_ / "google_accounts"), {}), 2);
  };

  // Bob signs in where Ann is expected. His sign-in itself succeeds, so the test also requires
  // that no token file was stored for him.
  EXPECT_EQ(error_text([&] { connect_as(manager, BOB, ANN); }),
            "Sign in as ann@example.com. You selected bob@example.com; your existing connection "
            "was kept.");
  unchanged();

  EXPECT_EQ(
      error_text([&] {
        // The team calendar is reachable and the other is not: one missing calendar is enough to
        // reject the sign-in.
        connect_as(manager, ANN, ANN, {TEAM_CALENDAR, "gone@group.calendar.google.com"});
      }),
      "Google sign-in succeeded, but an existing destination calendar is not accessible. Your "
      "existing connection was kept.");
  unchanged();

  GoogleAccountSettings offline_refused = settings();
  // A separate manager on the same folder, whose code exchanges come back without a refresh token;
  // the access token alone is not enough to replace the connection.
  offline_refused.make_transport = [] { return std::make_unique<WithoutRefreshToken>(); };
  GoogleAccountManager refused_manager(offline_refused);
  EXPECT_EQ(error_text([&] { connect_as(refused_manager, ANN, ANN); }),
            "Google did not grant offline access. Try again and approve calendar access.");
  unchanged();

  GoogleAccountSettings unconfigured = settings();
  unconfigured.client_config_file = folder_ / "absent" / "credentials.json";
  GoogleAccountManager unconfigured_manager(unconfigured);
  // Empties the log so that the check below proves the missing file is noticed before Google is
  // contacted.
  fake_.admin("DELETE", "/_sim/requests");
  EXPECT_EQ(error_text([&] { unconfigured_manager.connect_account(); }),
            "Google credentials not found. Download credentials.json from Google Cloud Console.");
  EXPECT_TRUE(fake_.requests().empty());
  unchanged();
}

TEST_F(GoogleAccounts, RedirectWithAnotherStateIsRefused) {
  // A browser that hands Google a state of its own, as a forged or stale sign-in link would.
  const fs::path browser = folder_ / "tampering-browser";
  // The script rewrites the state value in the address it is given, up to the next "&", and passes
  // the result to the usual fake browser. It saves that program's exit status beside itself, so
  // the test can read how the redirect was answered.
  write_file(browser,
             "#!/bin/sh\n\"" + std::string(TAVRIN_SIM_BIN_DIR) +
                 "/fake-browser\" \"$(printf '%s' \"$1\" | sed 's/state=[^&]*/state=forged/')\"\n"
                 "echo $? > \"$0.status\"\n");
  fs::permissions(browser, fs::perms::owner_all);
  // Covers the fixture's BROWSER until the end of this test.
  test::ScopedEnvironmentVariable tampering("BROWSER", browser.string());
  GoogleAccountSettings impatient = settings();
  // A refused redirect does not end the sign-in: the manager goes on waiting until the time limit,
  // which is shortened to keep the test quick.
  impatient.sign_in_time_limit = std::chrono::seconds(3);
  GoogleAccountManager manager(impatient);

  EXPECT_EQ(error_text([&] { connect_as(manager, ANN); }),
            "Google sign-in did not finish within 3 seconds.");
  EXPECT_EQ(read_file(browser.string() + ".status"), "1\n");  // the listener refused the redirect
  EXPECT_FALSE(fs::exists(index_file()));
  EXPECT_FALSE(fs::exists(token_file(ANN)));
}

// Ann's token file is gone, so she is not connected; Bob's token is there but revoked, so he needs
// to reconnect. A connected account is the third state, seen in the sign-in test.
TEST_F(GoogleAccounts, ListingTellsTheThreeAccountStatesApart) {
  {
    // The block ends this manager before the files change, so the next one starts without cached
    // clients.
    GoogleAccountManager manager(settings());
    connect_as(manager, ANN);
    connect_as(manager, BOB);
  }
  fs::remove(token_file(ANN));
  fake_.admin("POST", "/_sim/revoke", {{"email", BOB}});
  // Leaves out the requests of the two sign-ins, so that the count of two below belongs to the
  // listing alone.
  fake_.admin("DELETE", "/_sim/requests");

  GoogleAccountManager manager(settings());
  EXPECT_THAT(manager.list_accounts(), ElementsAre(GoogleAccountRecord{ANN, ANN, false, false, 0},
                                                   GoogleAccountRecord{BOB, BOB, false, true, 0}));
  // Only Bob's listing, refused, and the renewal that tells it was revoked: Ann has no token to
  // try. Bob is not asked again.
  EXPECT_EQ(fake_.requests().size(), 2u);
  EXPECT_TRUE(manager.access_revoked(BOB));
  EXPECT_THAT(manager.list_accounts(), ElementsAre(GoogleAccountRecord{ANN, ANN, false, false, 0},
                                                   GoogleAccountRecord{BOB, BOB, false, true, 0}));
  // Still two: the second listing reported Bob's revoked access from memory.
  EXPECT_EQ(fake_.requests().size(), 2u);
  EXPECT_TRUE(logged("Google account " + BOB + " needs reconnect"));
  EXPECT_FALSE(manager.any_connected());
  EXPECT_TRUE(manager.list_all_calendars().empty());
  EXPECT_EQ(error_text([&] { manager.get_client(ANN); }),
            "Google account not connected: ann@example.com");

  // An entry without an id takes its email as the id; the empty object and the number are passed
  // over. Dan's email keeps its capitals while his id is in lower case.
  write_file(
      index_file(),
      R"([{"email": "carol@example.com"}, {}, 7, {"id": "dan@example.com", "email": "Dan@Example.com"}])");
  EXPECT_THAT(
      manager.list_accounts(),
      ElementsAre(GoogleAccountRecord{"carol@example.com", "carol@example.com", false, false, 0},
                  GoogleAccountRecord{"dan@example.com", "Dan@Example.com", false, false, 0}));
  // Valid JSON of the wrong shape counts as no accounts, but the cut-off text below is an error
  // that names the file.
  write_file(index_file(), R"({"not": "a list"})");
  EXPECT_TRUE(manager.list_accounts().empty());
  write_file(index_file(), "[{\"id\": ");
  EXPECT_THAT(error_text([&] { manager.list_accounts(); }), HasSubstr("index.json"));
}

TEST_F(GoogleAccounts, ChoosesTheClientForAJob) {
  // Adds a calendar to Bob's account; his primary one remains, which account_of() needs to
  // recognize him.
  fake_.add_account(BOB, nlohmann::json::array(
                             {{{"id", "bobs@group.calendar.google.com"}, {"summary", "Bob's"}}}));
  GoogleAccountManager manager(settings());
  EXPECT_EQ(error_text([&] { manager.resolve_client_for_pair(std::nullopt, std::nullopt); }),
            "No connected Google account available for this sync job.");
  connect_as(manager, ANN);
  connect_as(manager, BOB);

  // A named account decides, even though the calendar given is one of Ann's.
  EXPECT_EQ(account_of(*manager.resolve_client_for_pair("BOB@example.com", TEAM_CALENDAR)), BOB);
  // Without an account, the one that lists the calendar is chosen: Bob, although Ann comes first
  // in the index.
  EXPECT_EQ(
      account_of(*manager.resolve_client_for_pair(std::nullopt, "bobs@group.calendar.google.com")),
      BOB);
  // An empty account name counts as none. No account lists this calendar, so the choice falls to
  // Ann, the first one connected.
  EXPECT_EQ(account_of(*manager.resolve_client_for_pair("", "unknown@group.calendar.google.com")),
            ANN);
  EXPECT_EQ(account_of(*manager.resolve_client_for_pair(std::nullopt, std::nullopt)), ANN);
  // A named account that is not connected is an error; no other account takes its place.
  EXPECT_EQ(error_text([&] { manager.resolve_client_for_pair("carol@example.com", std::nullopt); }),
            "Google account not connected: carol@example.com");
}

TEST_F(GoogleAccounts, DisconnectRemovesTheTokenAndTheIndexEntry) {
  GoogleAccountManager manager(settings());
  connect_as(manager, ANN);
  connect_as(manager, BOB);
  // Puts Ann's client into the cache, so the failure at the end shows that disconnecting drops it
  // as well as the files.
  manager.get_client(ANN);
  manager.disconnect_account("Ann@Example.com");
  EXPECT_FALSE(fs::exists(token_file(ANN)));
  EXPECT_THAT(index_ids(), ElementsAre(BOB));
  EXPECT_TRUE(logged("Disconnected Google account " + ANN));
  EXPECT_EQ(error_text([&] { manager.get_client(ANN); }),
            "Google account not connected: ann@example.com");
}

// Adds the old single-account token, which lies directly in the data folder, to the fixture. It
// must be written before a manager is constructed.
class LegacyTokenMigration : public GoogleAccounts {
 protected:
  fs::path legacy_file() const { return data_dir_ / "token.json"; }

  void write_legacy(const GoogleCredentials& credentials) {
    write_file(legacy_file(), token_file_text(credentials));
    // Makes the old file readable by others, so the owner-only mode found after the migration
    // cannot simply have been carried over.
    fs::permissions(legacy_file(), fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::others_read);
  }
};

// The ID token names Bob, so no calendar search is needed to learn whose token it is.
TEST_F(LegacyTokenMigration, MovesTheTokenNamedByItsIdToken) {
  write_legacy(test::sign_in_at_fake(fake_, BOB));
  GoogleAccountManager manager(settings());

  EXPECT_FALSE(fs::exists(legacy_file()));
  EXPECT_THAT(index_ids(), ElementsAre(BOB));
  EXPECT_EQ(fs::status(token_file(BOB)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(logged("Migrating legacy Google token into multi-account storage"));
  EXPECT_TRUE(logged("Migrated legacy Google token for " + BOB));
  EXPECT_THAT(manager.list_accounts(), ElementsAre(GoogleAccountRecord{BOB, BOB, true, false, 1}));
}

TEST_F(LegacyTokenMigration, RefreshesAnExpiredTokenAndFindsTheAccountFromItsCalendars) {
  // A lifetime of zero seconds makes the token expired from the start, which forces a renewal
  // during the migration.
  fake_.admin("POST", "/_sim/token-lifetime", {{"seconds", 0}});
  GoogleCredentials legacy = test::sign_in_at_fake(fake_, ANN);
  // Without the ID token, the account has to be worked out from the calendars, which Ann's primary
  // one answers.
  legacy.id_token.reset();
  write_legacy(legacy);
  // Set back before the manager exists, so that the renewed token lasts long enough to list the
  // calendars.
  fake_.admin("POST", "/_sim/token-lifetime", {{"seconds", 3599}});

  GoogleAccountManager manager(settings());
  EXPECT_THAT(index_ids(), ElementsAre(ANN));
  const GoogleCredentials migrated = read_token_file(token_file(ANN));
  EXPECT_NE(migrated.token, legacy.token);  // refreshed before the copy
  EXPECT_EQ(migrated.refresh_token, legacy.refresh_token);
  EXPECT_TRUE(manager.any_connected());
}

// Two reasons to leave token.json alone, tried in turn: first an account is already in the index,
// then the old token can no longer be renewed.
TEST_F(LegacyTokenMigration, LeavesTheTokenWhenAccountsExistOrTheTokenFails) {
  {
    GoogleAccountManager manager(settings());
    connect_as(manager, ANN);
  }
  write_legacy(test::sign_in_at_fake(fake_, BOB));
  const std::string legacy_text = read_file(legacy_file());
  {
    GoogleAccountManager manager(settings());  // the index is not empty
    EXPECT_EQ(read_file(legacy_file()), legacy_text);
    EXPECT_THAT(index_ids(), ElementsAre(ANN));
    EXPECT_FALSE(logged("Migrating legacy Google token into multi-account storage"));
  }

  // Without an index the migration is attempted again, even though Ann's token file is still in
  // the folder.
  fs::remove(index_file());
  fake_.admin("POST", "/_sim/token-lifetime", {{"seconds", 0}});
  write_legacy(test::sign_in_at_fake(fake_, BOB));
  // Revoked only after the sign-in. The token is already expired, so the migration must ask for a
  // new one, and that request is refused.
  fake_.admin("POST", "/_sim/revoke", {{"email", BOB}});
  const std::string revoked_text = read_file(legacy_file());
  GoogleAccountManager manager(settings());
  EXPECT_TRUE(logged("Legacy Google token migration failed; keeping token.json in place"));
  EXPECT_EQ(read_file(legacy_file()), revoked_text);
  // A failed migration leaves neither an index nor a token file for Bob, so nothing points to a
  // half-moved account.
  EXPECT_FALSE(fs::exists(index_file()));
  EXPECT_FALSE(fs::exists(token_file(BOB)));
}

}  // namespace
}  // namespace tavrin
