// GoogleAccountManager: the Google accounts of the backend service. It keeps one OAuth token file
// per account and an index of accounts in the folder google_accounts of the data directory, runs
// the browser sign-in, tells which accounts are still usable, lists the calendars of all accounts,
// and hands out authenticated GoogleCalendar clients. The token of the earlier single-account
// layout (token.json) is moved into this layout once.
//
// Accounts are identified by their e-mail address in lower case. An account is in one of three
// states: no token file (not connected), a usable token file (connected), a token file that fails
// (needs reconnect). Sign-in replaces the token file only after every check has passed, so a
// failed sign-in leaves the previous connection exactly as it was.
//
// Whether an account's token works is kept: the interface asks many times a minute, and every
// answer taken from Google would spend the account's request quota that syncs need. An account is
// asked again (one calendar listing) at most once per ACCOUNT_CHECK_INTERVAL, and at the next
// listing after it was signed in, disconnected, or failed to give a client or a clean run. An
// account whose refresh token Google refused (revoked) is not asked again before a new sign-in.
//
// Every request of an account, whatever job or thread makes it, goes through the account's one
// RequestPacer, kept for the service's life: Google's quota counts per user.
//
// Thread-safety: shared by the HTTP workers, the scheduler and the sign-in thread. One client per
// account serves every thread, cached behind one re-entrant lock that is also held while a new
// client authenticates. The index and token files have no lock of
// their own: the service runs at most one sign-in at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "google_calendar.h"
#include "oauth_flow.h"
#include "platform/http_transport.h"
#include "request_pacer.h"

namespace tavrin {

inline constexpr std::chrono::minutes ACCOUNT_CHECK_INTERVAL{1};

struct GoogleAccountRecord {
  std::string id;
  std::string email;
  bool connected = false;
  bool needs_reconnect = false;
  int calendar_count = 0;

  bool operator==(const GoogleAccountRecord&) const = default;
};

// A calendar as one account sees it.
struct GoogleCalendarRecord {
  std::string id;
  std::string name;
  bool primary = false;
  std::string account_id;
  std::string account_email;

  bool operator==(const GoogleCalendarRecord&) const = default;
};

nlohmann::ordered_json to_json(const GoogleAccountRecord& account);
nlohmann::ordered_json to_json(const GoogleCalendarRecord& calendar);

struct GoogleAccountSettings {
  std::filesystem::path data_dir;            // holds google_accounts/ and the legacy token.json
  std::filesystem::path client_config_file;  // credentials.json
  std::function<void(const std::string&)> log;
  TransportFactory make_transport = make_curl_transport;  // one per request in flight
  std::chrono::seconds sign_in_time_limit = SIGN_IN_TIME_LIMIT;
  PacerSettings pacing = pacer_settings_from_environment();
  // Ends a pacer's wait: the service is stopping.
  StopRequested stop_requested = {};
};

class GoogleAccountManager {
 public:
  // The service's manager: the data directory, credentials.json of the asset directory, and
  // `log` (the logger "tavrin.google" when empty); `stop_requested` ends the pacers' waits and cuts
  // short the requests in flight.
  explicit GoogleAccountManager(std::function<void(const std::string&)> log = {},
                                StopRequested stop_requested = {});
  // Creates the folder google_accounts when missing, then migrates a legacy token.json.
  explicit GoogleAccountManager(GoogleAccountSettings settings);
  ~GoogleAccountManager();
  GoogleAccountManager(const GoogleAccountManager&) = delete;
  GoogleAccountManager& operator=(const GoogleAccountManager&) = delete;

  // Every index entry in order, from the kept state of each account (see above); an account
  // without a token file is not connected, whatever was kept.
  std::vector<GoogleAccountRecord> list_accounts();
  bool any_connected();

  // The browser sign-in. With `expected_account_id` the user must choose that account, and
  // every calendar of `required_calendar_ids` must be visible to it. Returns the account connected.
  GoogleAccountRecord connect_account(std::optional<std::string> expected_account_id = std::nullopt,
                                      const std::set<std::string>& required_calendar_ids = {});
  void disconnect_account(const std::string& account_id);

  // An authenticated client of that account for the calling thread. Throws AppError "Google
  // account not connected: <id>" (400) when it has no token file, or the authentication's failure.
  // Shared, so that a client in use stays valid when a reconnect or disconnect drops it.
  std::shared_ptr<GoogleCalendar> get_client(const std::string& account_id);
  // The pacer of the account's requests.
  std::shared_ptr<RequestPacer> pacer(const std::string& account_id);
  // The next listing asks Google about the account again: something that used it failed.
  void recheck_account(const std::string& account_id);
  // Whether Google refused the account's refresh token since its last sign-in. Such an account
  // needs a reconnect and is not asked again until then; its clients fail with GoogleAccessRevoked.
  bool access_revoked(const std::string& account_id);

  // The calendars of every connected account, in index order, freshly listed. Accounts whose
  // listing fails are left out (they need a reconnect).
  std::vector<GoogleCalendarRecord> list_all_calendars();
  // The first connected account, in index order, that sees the calendar (freshly listed).
  std::optional<std::string> find_account_for_calendar(const std::string& calendar_id);

  // The client for a sync job: its account; else the first connected account that sees its
  // calendar; else the first connected account. Empty texts count as not given.
  std::shared_ptr<GoogleCalendar> resolve_client_for_pair(
      const std::optional<std::string>& google_account_id,
      const std::optional<std::string>& google_calendar_id);

 private:
  using Clock = std::chrono::steady_clock;
  struct Survey;
  // One asking of Google about an account: its calendars, or none when the listing failed.
  struct AccountCheck {
    std::optional<std::vector<GoogleCalendarEntry>> calendars;
    Clock::time_point started;
  };

  std::filesystem::path folder() const;
  std::filesystem::path token_file(const std::string& account_id) const;
  // Every index entry's record with the calendars it listed, from checks started at
  // `checked_since` or later: one calendar listing per account that has a token file serves the
  // account list, the calendar list and the calendar search.
  std::vector<Survey> survey_accounts(Clock::time_point checked_since);
  // The account's check started at `checked_since` or later: kept, or made now.
  AccountCheck account_check(const std::string& account_id, Clock::time_point checked_since);
  std::optional<AccountCheck> kept_check(const std::string& account_id,
                                         Clock::time_point checked_since);
  // Replaces the account's kept check, or forgets it (none).
  void keep_check(const std::string& account_id, std::optional<AccountCheck> check);
  // get_client without forgetting the account's check on failure.
  std::shared_ptr<GoogleCalendar> authenticated_client(const std::string& account_id);
  void write_index_moving_to_end(const std::string& account_id);
  void drop_clients(const std::string& account_id);
  // Marks the account as revoked; logs it once per revocation. Takes only checks_mutex_, as it is
  // called from inside a client while clients_mutex_ may be held.
  void mark_revoked(const std::string& account_id);
  void forget_revocation(const std::string& account_id);
  void migrate_legacy_token();
  void log(const std::string& line) const;

  GoogleAccountSettings settings_;
  // Guards clients_ and pacers_; held while a new client authenticates (which may rewrite its token
  // file), so two clients never write one token file at once. Re-entrant: a locked section may
  // call get_client.
  std::recursive_mutex clients_mutex_;
  std::map<std::string, std::shared_ptr<GoogleCalendar>> clients_;  // by lower-case account id
  std::map<std::string, std::shared_ptr<RequestPacer>> pacers_;     // likewise

  // Held while an account is asked about and while a check is replaced or forgotten, so that
  // callers that find no recent check wait for one listing instead of each asking Google, and an
  // answer that Google gave before a sign-in or disconnect never replaces what that changed.
  // Taken before clients_mutex_ and checks_mutex_; never while clients_mutex_ is held.
  std::mutex checking_mutex_;
  std::mutex checks_mutex_;  // guards checks_ and revoked_; held only to read or write them
  std::map<std::string, AccountCheck> checks_;  // by lower-case account id
  std::set<std::string> revoked_;               // lower-case ids; cleared by sign-in or disconnect
};

}  // namespace tavrin
