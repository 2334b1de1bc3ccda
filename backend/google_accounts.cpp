/*
 * Stores a token file per Google account beside a JSON index and turns them into authenticated
 * clients. Index entries pass through survey_accounts, which pairs them with calendar listings
 * that account_check keeps in checks_; the account list, the calendar list and the calendar search
 * are built from these surveys. authenticated_client loads a token file once and caches the client
 * until drop_clients removes it. Sign-in and disconnect change the token file first, then clear
 * the cached client, the revocation and the kept check. Where locks nest, the order is
 * checking_mutex_, clients_mutex_, checks_mutex_.
 */
#include "google_accounts.h"

#include <spdlog/logger.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "log_utils.h"
#include "oauth_flow.h"
#include "paths.h"
#include "util/app_error.h"
#include "util/atomic_file.h"
#include "util/base64.h"
#include "util/sha256.h"
#include "util/strings.h"

namespace tavrin {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* ACCOUNTS_FOLDER = "google_accounts";
constexpr const char* INDEX_FILE = "index.json";
constexpr const char* LEGACY_TOKEN_FILE = "token.json";
// Secondary calendars have ids under this domain; they never name the account.
constexpr std::string_view GROUP_CALENDAR_SUFFIX = "@group.calendar.google.com";
constexpr int DISCOVERY_PAGE_SIZE = 50;

// A missing member and one that is not a string both give an empty text, so callers test for
// emptiness alone and a damaged entry does not throw.
std::string text_member(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The account an index entry stands for: its id, else its e-mail address; empty for neither.
std::string entry_account_id(const Json& entry) {
  const std::string id = text_member(entry, "id");
  return id.empty() ? text_member(entry, "email") : id;
}

// A missing index, or one holding JSON other than an array, is empty; a file that is not JSON
// fails every operation that needs the index rather than pass for "no accounts".
Json read_index(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) return Json::array();
  std::ifstream stream(file, std::ios::binary);
  if (!stream) throw AppError::internal("Could not read " + file.string() + ".");
  std::ostringstream text;
  text << stream.rdbuf();
  Json index;
  try {
    index = Json::parse(text.str());
  } catch (const nlohmann::json::parse_error& error) {
    throw AppError::internal("Could not read " + file.string() + ": " + error.what());
  }
  return index.is_array() ? index : Json::array();
}

// The index's entries but those of `account_id`, which leave it or move to its end.
Json index_without(const std::filesystem::path& file, const std::string& account_id) {
  Json entries = Json::array();
  for (const Json& entry : read_index(file)) {
    // Entries that are not objects are carried over unchanged: rewriting the index for one account
    // must not drop content that belongs to something else. survey_accounts skips them when
    // reading.
    if (!entry.is_object() || entry_account_id(entry) != account_id) entries.push_back(entry);
  }
  return entries;
}

// Atomic like the token files: a crash must not leave a truncated index behind.
void write_index(const std::filesystem::path& file, const Json& entries) {
  write_file_atomically(file, entries.dump(2) + "\n");
}

// The `email` claim of an ID token's payload. The signature is not checked: the token came
// straight from Google's token endpoint over TLS.
std::optional<std::string> email_from_id_token(const std::optional<std::string>& id_token) {
  if (!id_token) return std::nullopt;
  const auto first_dot = id_token->find('.');
  if (first_dot == std::string::npos) return std::nullopt;
  const auto second_dot = id_token->find('.', first_dot + 1);
  if (second_dot == std::string::npos) return std::nullopt;
  // Takes the part between the two dots: in "aaa.bbb.ccc" they stand at 3 and 7, so substr(4, 3)
  // gives "bbb".
  const auto payload = base64url_decode(
      std::string_view(*id_token).substr(first_dot + 1, second_dot - first_dot - 1));
  if (!payload) return std::nullopt;
  // With exceptions off, text that is not JSON gives a discarded value, which fails the is_object
  // test. A malformed token thus means "no answer", and discover_email moves on to its next way.
  const Json claims = Json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  if (!claims.is_object()) return std::nullopt;
  const std::string email = text_member(claims, "email");
  if (email.empty()) return std::nullopt;
  return ascii_lower(email);
}

// Sorts out ids by form only: one without an @, or one in the group calendar domain, cannot be the
// account's address.
bool could_be_account_address(const std::string& calendar_id) {
  return calendar_id.find('@') != std::string::npos &&
         !calendar_id.ends_with(GROUP_CALENDAR_SUFFIX);
}

// The account's own address among its calendars: the primary calendar's id, else the first id
// that looks like a personal address.
std::optional<std::string> email_from_calendar_list(GoogleCalendar& client) {
  // Only one page is read, so the search covers at most the first DISCOVERY_PAGE_SIZE calendars.
  const std::vector<GoogleCalendarEntry> calendars =
      client.list_calendars_page(DISCOVERY_PAGE_SIZE);
  const auto usable = [](const GoogleCalendarEntry& entry) {
    return could_be_account_address(entry.id);
  };
  // The primary calendar is looked for in the whole page before any other id is accepted. A single
  // pass could stop at a calendar shared by someone else that happens to be listed earlier, and
  // the account would be stored under that person's address.
  auto found = std::find_if(
      calendars.begin(), calendars.end(),
      [&](const GoogleCalendarEntry& entry) { return entry.primary && usable(entry); });
  if (found == calendars.end()) found = std::find_if(calendars.begin(), calendars.end(), usable);
  if (found == calendars.end()) return std::nullopt;
  return ascii_lower(found->id);
}

std::optional<std::string> email_from_userinfo(GoogleCalendar& client) {
  const std::string email = client.userinfo_email();
  if (email.empty()) return std::nullopt;
  return ascii_lower(email);
}

// Runs one way of finding the address; a way that fails gives no answer.
template <typename Way>
std::optional<std::string> try_way(Way&& way) {
  try {
    return way();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The signed-in account's lower-case address: from the ID token, else the calendar list, else
// Google's userinfo.
std::string discover_email(GoogleCalendar& client, const std::optional<std::string>& id_token) {
  // The ID token comes first because reading it needs no request. The other two ways ask Google,
  // so each runs in try_way, where a failed request counts as no answer; the error below is
  // reached only when all three give none.
  if (auto email = email_from_id_token(id_token)) return *email;
  if (auto email = try_way([&] { return email_from_calendar_list(client); })) return *email;
  if (auto email = try_way([&] { return email_from_userinfo(client); })) return *email;
  throw AppError("Could not determine Google account email after sign-in.");
}

}  // namespace

// `calendars` stays empty for an account that was not asked or whose listing failed, so loops over
// it pass such accounts by without testing `connected`.
struct GoogleAccountManager::Survey {
  GoogleAccountRecord record;
  std::vector<GoogleCalendarEntry> calendars;  // when connected
};

Json to_json(const GoogleAccountRecord& account) {
  return Json{{"id", account.id},
              {"email", account.email},
              {"connected", account.connected},
              {"needs_reconnect", account.needs_reconnect},
              {"calendar_count", account.calendar_count}};
}

Json to_json(const GoogleCalendarRecord& calendar) {
  return Json{{"id", calendar.id},
              {"name", calendar.name},
              {"primary", calendar.primary},
              {"account_id", calendar.account_id},
              {"account_email", calendar.account_email}};
}

// Members of a braced list are initialised in order, so make_transport uses `stop_requested`
// before the last member moves it away. Keep .stop_requested after .make_transport.
GoogleAccountManager::GoogleAccountManager(std::function<void(const std::string&)> log,
                                           StopRequested stop_requested)
    : GoogleAccountManager(GoogleAccountSettings{
          .data_dir = data_dir(),
          .client_config_file = bundle_asset("credentials.json"),
          .log = log ? std::move(log)
                     : [](const std::string& line) { get_logger("tavrin.google")->info(line); },
          .make_transport = cancellable_curl_transports(stop_requested),
          .stop_requested = std::move(stop_requested)}) {}

GoogleAccountManager::GoogleAccountManager(GoogleAccountSettings settings)
    : settings_(std::move(settings)) {
  // The folder must exist before the migration, which writes a token file and the index into it.
  make_private_folder(folder());
  migrate_legacy_token();
}

GoogleAccountManager::~GoogleAccountManager() = default;

void GoogleAccountManager::log(const std::string& line) const {
  if (settings_.log) settings_.log(line);
}

std::filesystem::path GoogleAccountManager::folder() const {
  return settings_.data_dir / ACCOUNTS_FOLDER;
}

// Hashing keeps the address and its special characters out of the file name. The hash depends on
// letter case, so callers pass the id in lower case; any other spelling would name a different
// file.
std::filesystem::path GoogleAccountManager::token_file(const std::string& account_id) const {
  return folder() / (sha256_hex(account_id).substr(0, 20) + ".json");
}

// Revoked accounts and those whose listing failed get needs_reconnect, while an entry without a
// token file has both flags false. Entries with neither id nor e-mail are skipped. The accounts
// are asked one after another, so the call can take as long as all their listings together.
std::vector<GoogleAccountManager::Survey> GoogleAccountManager::survey_accounts(
    Clock::time_point checked_since) {
  std::vector<Survey> surveys;
  for (const Json& entry : read_index(folder() / INDEX_FILE)) {
    const std::string id = entry.is_object() ? entry_account_id(entry) : std::string();
    if (id.empty()) continue;
    const std::string email = text_member(entry, "email");
    Survey survey{{id, email.empty() ? id : email}, {}};
    // A missing token file is known without asking Google.
    if (access_revoked(id)) {
      survey.record.needs_reconnect = true;
    } else if (std::filesystem::exists(token_file(ascii_lower(id)))) {
      AccountCheck check = account_check(id, checked_since);
      survey.record.connected = check.calendars.has_value();
      survey.record.needs_reconnect = !check.calendars;
      if (check.calendars) {
        survey.calendars = std::move(*check.calendars);
        survey.record.calendar_count = static_cast<int>(survey.calendars.size());
      }
    }
    surveys.push_back(std::move(survey));
  }
  return surveys;
}

GoogleAccountManager::AccountCheck GoogleAccountManager::account_check(
    const std::string& account_id, Clock::time_point checked_since) {
  const std::string id = ascii_lower(account_id);
  if (auto kept = kept_check(id, checked_since)) return std::move(*kept);
  // One mutex serves all accounts and is held through the request, so checks of different accounts
  // wait for each other too. The test above lets callers with a recent enough check pass without
  // waiting.
  std::lock_guard checking(checking_mutex_);
  // Another caller may have asked while this one waited.
  if (auto kept = kept_check(id, checked_since)) return std::move(*kept);
  // The time is taken before the request, so a check never counts as newer than the moment Google
  // was asked.
  AccountCheck check{std::nullopt, Clock::now()};
  try {
    // This must not be get_client: on failure that calls recheck_account, which locks
    // checking_mutex_, already held here and not re-entrant. The failure is kept as a check
    // without calendars, so a broken account is not asked again on every listing either.
    check.calendars = authenticated_client(id)->list_calendars();
  } catch (const std::exception&) {
    log("Google account " + account_id + " needs reconnect");
  }
  // Locked only after the request, because a refused sign-in calls mark_revoked during it, and
  // that takes checks_mutex_ itself.
  std::lock_guard lock(checks_mutex_);
  checks_.insert_or_assign(id, check);
  return check;
}

// Waits for a check in progress, so its older answer is stored first and then replaced or erased
// here. `account_id` must already be in lower case, as the map is searched by that form.
void GoogleAccountManager::keep_check(const std::string& account_id,
                                      std::optional<AccountCheck> check) {
  std::lock_guard checking(checking_mutex_);
  std::lock_guard lock(checks_mutex_);
  if (check) {
    checks_.insert_or_assign(account_id, std::move(*check));
  } else {
    checks_.erase(account_id);
  }
}

std::optional<GoogleAccountManager::AccountCheck> GoogleAccountManager::kept_check(
    const std::string& account_id, Clock::time_point checked_since) {
  std::lock_guard lock(checks_mutex_);
  const auto kept = checks_.find(account_id);
  // A check is good enough only if it started at or after `checked_since`. If a caller asks for
  // 10:00:00, one started at 10:00:01 serves it, while one started at 09:59:59 does not, even if
  // it ended later.
  if (kept == checks_.end() || kept->second.started < checked_since) return std::nullopt;
  return kept->second;
}

void GoogleAccountManager::recheck_account(const std::string& account_id) {
  keep_check(ascii_lower(account_id), std::nullopt);
}

bool GoogleAccountManager::access_revoked(const std::string& account_id) {
  std::lock_guard lock(checks_mutex_);
  return revoked_.contains(ascii_lower(account_id));
}

// Expects the lower-case id, the form access_revoked looks up. insert reports false for an id
// already in the set, which keeps repeated refusals out of the log; the lock is released before
// the line is logged.
void GoogleAccountManager::mark_revoked(const std::string& account_id) {
  {
    std::lock_guard lock(checks_mutex_);
    if (!revoked_.insert(account_id).second) return;
  }
  log("Google account " + account_id +
      " needs reconnect: Google refused its sign-in (access revoked). Its sync jobs are paused.");
}

std::vector<GoogleAccountRecord> GoogleAccountManager::list_accounts() {
  std::vector<GoogleAccountRecord> accounts;
  // Accepts checks up to one interval old, so frequent calls are mostly answered from memory.
  for (Survey& survey : survey_accounts(Clock::now() - ACCOUNT_CHECK_INTERVAL)) {
    accounts.push_back(std::move(survey.record));
  }
  return accounts;
}

bool GoogleAccountManager::any_connected() {
  const auto accounts = list_accounts();
  return std::any_of(accounts.begin(), accounts.end(),
                     [](const GoogleAccountRecord& account) { return account.connected; });
}

std::vector<GoogleCalendarRecord> GoogleAccountManager::list_all_calendars() {
  std::vector<GoogleCalendarRecord> all;
  // Passing the present moment rules out checks started earlier, so each account with a token file
  // that is not revoked is listed anew, unless another caller starts its check meanwhile. A
  // calendar that two accounts see appears twice, once under each account.
  for (const Survey& survey : survey_accounts(Clock::now())) {
    for (const GoogleCalendarEntry& calendar : survey.calendars) {
      all.push_back(
          {calendar.id, calendar.name, calendar.primary, survey.record.id, survey.record.email});
    }
  }
  return all;
}

std::optional<std::string> GoogleAccountManager::find_account_for_calendar(
    const std::string& calendar_id) {
  // All accounts are surveyed before the search starts, so a match in the first one does not save
  // the requests for the others.
  for (const Survey& survey : survey_accounts(Clock::now())) {
    for (const GoogleCalendarEntry& calendar : survey.calendars) {
      if (calendar.id == calendar_id) return survey.record.id;
    }
  }
  return std::nullopt;
}

std::shared_ptr<GoogleCalendar> GoogleAccountManager::get_client(const std::string& account_id) {
  try {
    return authenticated_client(account_id);
  } catch (const std::exception&) {
    // By now authenticated_client has released clients_mutex_. Forgetting the check takes
    // checking_mutex_, which account_check holds while it waits for clients_mutex_, so doing this
    // under the client lock could block both threads for good.
    recheck_account(account_id);
    throw;
  }
}

std::shared_ptr<GoogleCalendar> GoogleAccountManager::authenticated_client(
    const std::string& account_id) {
  const std::string id = ascii_lower(account_id);
  // Asking Google again would only be refused again, once per request.
  if (access_revoked(id)) throw GoogleAccessRevoked();
  std::lock_guard lock(clients_mutex_);
  if (const auto cached = clients_.find(id); cached != clients_.end()) return cached->second;
  const std::filesystem::path file = token_file(id);
  if (!std::filesystem::exists(file)) {
    throw AppError::bad_request("Google account not connected: " + id);
  }
  // pacer() locks clients_mutex_ a second time in this thread, which works only because the mutex
  // is re-entrant.
  auto client = std::make_shared<GoogleCalendar>(file, settings_.make_transport, pacer(id));
  // Registered before authenticate(), so that a refusal during that very call is recorded. The
  // callback holds a plain `this`: the manager must outlive the clients it hands out.
  client->on_access_revoked([this, id] { mark_revoked(id); });
  client->authenticate();
  // Cached only once authentication has succeeded; after a throw nothing is stored and the next
  // call starts again from the token file.
  clients_[id] = client;
  return client;
}

// drop_clients leaves pacers_ alone, so a client made after a new sign-in shares the pacer that
// older clients still in use hold, and their requests keep counting together.
std::shared_ptr<RequestPacer> GoogleAccountManager::pacer(const std::string& account_id) {
  const std::string id = ascii_lower(account_id);
  std::lock_guard lock(clients_mutex_);
  std::shared_ptr<RequestPacer>& pacer = pacers_[id];
  if (!pacer) pacer = std::make_shared<RequestPacer>(settings_.pacing, settings_.stop_requested);
  return pacer;
}

std::shared_ptr<GoogleCalendar> GoogleAccountManager::resolve_client_for_pair(
    const std::optional<std::string>& google_account_id,
    const std::optional<std::string>& google_calendar_id) {
  // A given account is final: if its client cannot be made, the error goes to the caller and no
  // other account is tried. Only a job without an account falls through to the calendar search,
  // and then to the first connected account.
  if (google_account_id && !google_account_id->empty()) return get_client(*google_account_id);
  if (google_calendar_id && !google_calendar_id->empty()) {
    if (const auto account = find_account_for_calendar(*google_calendar_id)) {
      return get_client(*account);
    }
  }
  for (const GoogleAccountRecord& account : list_accounts()) {
    if (account.connected) return get_client(account.id);
  }
  throw AppError::bad_request("No connected Google account available for this sync job.");
}

GoogleAccountRecord GoogleAccountManager::connect_account(
    std::optional<std::string> expected_account_id,
    const std::set<std::string>& required_calendar_ids) {
  if (!std::filesystem::exists(settings_.client_config_file)) {
    throw AppError(
        "Google credentials not found. Download credentials.json from Google Cloud Console.");
  }
  log("Starting Google account OAuth flow");
  // discover_email returns a lower-case address, so the expected id needs the same form for the
  // comparison below.
  if (expected_account_id) expected_account_id = ascii_lower(*expected_account_id);
  const OAuthClientConfig client_config = load_oauth_client_config(settings_.client_config_file);
  SignInOptions options{
      {std::string(CALENDAR_SCOPE), std::string(USERINFO_EMAIL_SCOPE), std::string(OPENID_SCOPE)},
      expected_account_id,
      settings_.sign_in_time_limit,
      {}};
  const std::unique_ptr<HttpTransport> token_transport = settings_.make_transport();
  const GoogleCredentials credentials =
      run_installed_app_flow(client_config, options, *token_transport);

  // Nothing below touches the stored connection until every check has passed.
  GoogleCalendar client({}, settings_.make_transport(),
                        std::make_shared<RequestPacer>(settings_.pacing, settings_.stop_requested));
  client.attach_credentials(credentials);
  const std::string address = discover_email(client, credentials.id_token);
  if (expected_account_id && address != *expected_account_id) {
    throw AppError("Sign in as " + *expected_account_id + ". You selected " + address +
                   "; your existing connection was kept.");
  }
  if (credentials.refresh_token.empty()) {
    throw AppError("Google did not grant offline access. Try again and approve calendar access.");
  }
  // Taken before the listing for the same reason as in account_check: the result is kept below as
  // this account's check.
  const Clock::time_point listed_at = Clock::now();
  const std::vector<GoogleCalendarEntry> calendars = client.list_calendars();
  // Every required calendar must be in the new listing; an empty set passes without a test.
  for (const std::string& required : required_calendar_ids) {
    const bool visible =
        std::any_of(calendars.begin(), calendars.end(),
                    [&](const GoogleCalendarEntry& entry) { return entry.id == required; });
    if (!visible) {
      throw AppError(
          "Google sign-in succeeded, but an existing destination calendar is not accessible. Your "
          "existing connection was kept.");
    }
  }

  // The token file is replaced before the cached client is dropped. In the other order, another
  // thread could build a client from the old file in between, and it would stay cached. keep_check
  // then stores the listing just made, so the next account list needs no request.
  write_token_file(token_file(address), credentials);
  write_index_moving_to_end(address);
  drop_clients(address);
  forget_revocation(address);
  keep_check(address, AccountCheck{calendars, listed_at});
  log("Connected Google account " + address);
  return {address, address, true, false, static_cast<int>(calendars.size())};
}

// With the index a, b, c, signing in to a again gives b, c, a. The order matters:
// resolve_client_for_pair and find_account_for_calendar take the first account that fits.
void GoogleAccountManager::write_index_moving_to_end(const std::string& account_id) {
  const std::filesystem::path file = folder() / INDEX_FILE;
  Json entries = index_without(file, account_id);
  entries.push_back(Json{{"id", account_id}, {"email", account_id}});
  write_index(file, entries);
}

void GoogleAccountManager::disconnect_account(const std::string& account_id) {
  const std::string id = ascii_lower(account_id);
  std::error_code ignored;
  // The file goes before the client, so a thread that asks for a client after the drop finds no
  // token file instead of loading the account again.
  std::filesystem::remove(token_file(id), ignored);
  drop_clients(id);
  forget_revocation(id);
  recheck_account(id);
  const std::filesystem::path file = folder() / INDEX_FILE;
  write_index(file, index_without(file, id));
  log("Disconnected Google account " + id);
}

void GoogleAccountManager::forget_revocation(const std::string& account_id) {
  std::lock_guard lock(checks_mutex_);
  revoked_.erase(account_id);
}

// Removes only the cache's own reference; callers that already hold the client can go on using it.
void GoogleAccountManager::drop_clients(const std::string& account_id) {
  std::lock_guard lock(clients_mutex_);
  clients_.erase(account_id);
}

void GoogleAccountManager::migrate_legacy_token() {
  const std::filesystem::path legacy = settings_.data_dir / LEGACY_TOKEN_FILE;
  if (!std::filesystem::exists(legacy)) return;
  try {
    // An index that already has entries means the new layout is in use, so token.json is left
    // where it is.
    if (!read_index(folder() / INDEX_FILE).empty()) return;
    log("Migrating legacy Google token into multi-account storage");
    const std::optional<std::string> address =
        email_from_id_token(read_token_file(legacy).id_token);
    GoogleCalendar client(legacy, settings_.make_transport(),
                          std::make_shared<RequestPacer>(settings_.pacing));
    client.authenticate();  // a refreshed token is written back to token.json first
    // Reached without an address only when the ID token gave none, hence nullopt: discover_email
    // then goes straight to the ways that ask Google.
    const std::string account = address ? *address : discover_email(client, std::nullopt);

    const std::filesystem::path target = token_file(account);
    std::ifstream source(legacy, std::ios::binary);
    std::ostringstream content;
    content << source.rdbuf();
    if (!source) throw AppError("Could not read " + legacy.string() + ".");
    // Owner-only like every token file, whatever the legacy file allowed; its time is kept.
    write_file_atomically(target, content.str());
    std::filesystem::last_write_time(target, std::filesystem::last_write_time(legacy));
    // The index is written after the token file and the old file is removed last. If the service
    // stops before the index is written, token.json is still there and the next start migrates
    // again.
    write_index(folder() / INDEX_FILE, Json::array({Json{{"id", account}, {"email", account}}}));
    std::error_code ignored;
    std::filesystem::remove(legacy, ignored);
    log("Migrated legacy Google token for " + account);
  } catch (const std::exception&) {
    // A failure is logged and not passed on, because this runs in the constructor and a throw
    // would leave the service without a manager.
    log("Legacy Google token migration failed; keeping token.json in place");
  }
}

}  // namespace tavrin
