#include "config_store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "deletion_guard.h"
#include "paths.h"
#include "util/app_error.h"
#include "util/atomic_file.h"
#include "util/local_time.h"
#include "util/strings.h"

namespace tavrin {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* CONFIG_FILE_NAME = "sync_config.json";
constexpr const char* PRESERVE_NEXT_SYNC = "preserve_next_sync";
constexpr const char* DELETION_GUARD_PERCENT = "deletion_guard_percent";

constexpr std::int64_t CURRENT_VERSION = 2;
// Longer than the coarsest clock of a file system the data folder may live on (two seconds).
constexpr std::chrono::seconds SETTLED_AFTER{2};

// The truth of a value as the file format has always read it: false, 0, "", [], {} and null are
// false, everything else (the text "false" included) is true.
bool is_truthy(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
      return value.get<double>() != 0.0;
    case json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return !value.empty();
    default:
      return false;
  }
}

std::string as_text(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// An integer as it stands, a boolean as 1 or 0, a fraction cut toward zero, or decimal text with
// an optional sign and blanks around it; nothing for any other value or one out of range.
std::optional<std::int64_t> to_integer(const json& value) {
  constexpr double limit = 9223372036854775808.0;  // 2^63
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double truncated = std::trunc(value.get<double>());
    if (!(truncated >= -limit && truncated < limit)) return {};
    return static_cast<std::int64_t>(truncated);
  }
  if (value.is_string()) return parse_integer(trim(value.get_ref<const std::string&>()));
  return {};
}

template <typename T>
json optional_to_json(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// How each listed member is read (with its normalisation) and written, in file order.
struct MemberRule {
  const char* name;
  void (*read)(SyncPair& pair, const json& value, std::string_view name);
  json (*write)(const SyncPair& pair);
  // For a member kept as given: its type, as the sentence about a value without it says it.
  const char* kept_type = nullptr;
};

const SyncPair& default_record() {
  static const SyncPair defaults;
  return defaults;
}

void read_id(SyncPair& pair, const json& value, std::string_view) {
  pair.id = is_truthy(value) ? as_text(value) : new_pair_id();
}

void read_name(SyncPair& pair, const json& value, std::string_view) {
  pair.name = is_truthy(value) ? as_text(value) : "Calendar sync";
}

void read_account_id(SyncPair& pair, const json& value, std::string_view) {
  pair.google_account_id.reset();
  if (is_truthy(value)) pair.google_account_id = ascii_lower(as_text(value));
}

template <auto Member>
void read_integer(SyncPair& pair, const json& value, std::string_view) {
  pair.*Member = to_integer(value).value_or(default_record().*Member);
}

template <auto Member>
void read_switch(SyncPair& pair, const json& value, std::string_view) {
  pair.*Member = is_truthy(value);
}

std::optional<std::int64_t> typed_integer(const json& value) {
  return value.is_number_integer() ? to_integer(value) : std::nullopt;
}

std::optional<std::string> typed_text(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// Members kept as given. The record holds them typed; a value without its type (a hand edit) is
// kept aside verbatim, so that one job's slip neither stops the others nor is lost on a write.
template <auto Member, auto typed>
void read_kept(SyncPair& pair, const json& value, std::string_view name) {
  (pair.*Member).reset();
  if (value.is_null()) return;
  pair.*Member = typed(value);
  if (!(pair.*Member)) pair.unreadable_members[std::string(name)] = value;
}

template <auto Member>
json write_value(const SyncPair& pair) {
  return json(pair.*Member);
}

template <auto Member>
json write_optional(const SyncPair& pair) {
  return optional_to_json(pair.*Member);
}

constexpr std::array<MemberRule, 13> LISTED_MEMBERS = {{
    {"id", read_id, write_value<&SyncPair::id>},
    {"name", read_name, write_value<&SyncPair::name>},
    {"outlook_calendar_id", read_kept<&SyncPair::outlook_calendar_id, typed_integer>,
     write_optional<&SyncPair::outlook_calendar_id>, "a whole number or null"},
    {"google_calendar_id", read_kept<&SyncPair::google_calendar_id, typed_text>,
     write_optional<&SyncPair::google_calendar_id>, "text or null"},
    {"google_account_id", read_account_id, write_optional<&SyncPair::google_account_id>},
    {"days_back", read_integer<&SyncPair::days_back>, write_value<&SyncPair::days_back>},
    {"days_ahead", read_integer<&SyncPair::days_ahead>, write_value<&SyncPair::days_ahead>},
    {"sync_interval", read_integer<&SyncPair::sync_interval>,
     write_value<&SyncPair::sync_interval>},
    {"include_recurring", read_switch<&SyncPair::include_recurring>,
     write_value<&SyncPair::include_recurring>},
    {"delete_removed", read_switch<&SyncPair::delete_removed>,
     write_value<&SyncPair::delete_removed>},
    {"copy_attendees", read_switch<&SyncPair::copy_attendees>,
     write_value<&SyncPair::copy_attendees>},
    {"enabled", read_switch<&SyncPair::enabled>, write_value<&SyncPair::enabled>},
    {"last_sync", read_kept<&SyncPair::last_sync, typed_text>, write_optional<&SyncPair::last_sync>,
     "text or null"},
}};

const MemberRule* find_listed_member(std::string_view name) {
  for (const MemberRule& rule : LISTED_MEMBERS) {
    if (name == rule.name) return &rule;
  }
  return nullptr;
}

// The members through which the first release described its one job.
constexpr std::array<const char*, 9> FIRST_RELEASE_MEMBERS = {
    "outlook_calendar_id", "google_calendar_id", "days_back",      "days_ahead", "sync_interval",
    "include_recurring",   "delete_removed",     "copy_attendees", "last_sync"};

// The member `name` of an object, or null when it has none (a const lookup of a missing member
// must not use operator[]).
const json& member_of(const json& document, const char* name) {
  static const json missing;
  const auto found = document.find(name);
  return found == document.end() ? missing : *found;
}

// The record as the file holds it: unreadable members verbatim in their places.
json file_record(const SyncPair& pair) {
  json record = sync_pair_to_json(pair);
  for (const auto& [name, value] : pair.unreadable_members.items()) record[name] = value;
  return record;
}

json config_to_json(const SyncConfig& config) {
  json pairs = json::array();
  for (const SyncPair& pair : config.pairs) pairs.push_back(file_record(pair));
  json document = json::object();
  document["version"] = config.version;
  document["pairs"] = std::move(pairs);
  return document;
}

SyncConfig read_current_layout(const json& document) {
  const json& pairs = member_of(document, "pairs");
  SyncConfig config;
  config.pairs.reserve(pairs.size());
  for (const json& record : pairs) config.pairs.push_back(sync_pair_from_json(record));
  return config;
}

SyncConfig read_first_release_layout(const json& document) {
  json record = json::object();
  for (const char* name : FIRST_RELEASE_MEMBERS) {
    if (document.contains(name)) record[name] = member_of(document, name);
  }
  return SyncConfig{CURRENT_VERSION, {sync_pair_from_json(record)}};
}

// A document that lists jobs, or that a later release wrote, is never taken for the one-job
// layout: reading it so would replace all of its jobs by one empty job on the write-back.
bool is_multi_job_layout(const json& document) {
  const json& version = member_of(document, "version");
  return document.contains("pairs") || (version.is_number() && version > CURRENT_VERSION);
}

SyncConfig migrate(const json& document) {
  if (!document.is_object()) throw AppError("Its top level is not a JSON object.");
  if (member_of(document, "version") == CURRENT_VERSION &&
      member_of(document, "pairs").is_array()) {
    return read_current_layout(document);
  }
  if (is_multi_job_layout(document)) {
    throw AppError(
        "It is neither a version 2 document with a list of jobs nor the one-job layout "
        "of the first release.");
  }
  return read_first_release_layout(document);
}

// Member by member, regardless of order, as the file's readers see it.
bool same_members(const json& left, const json& right) {
  return nlohmann::json(left) == nlohmann::json(right);
}

std::optional<std::string> read_file_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::error_code error;
  if (!file && !std::filesystem::exists(path, error) && !error) return std::nullopt;
  std::ostringstream text;
  if (file) text << file.rdbuf();
  if (!file || file.bad()) {
    throw AppError::internal("Could not read the sync configuration file " + path.string() +
                             ".");
  }
  return text.str();
}

// What is wrong with `text`, which JSON could not parse at `byte` (1-based).
std::string json_problem(std::string_view text, std::size_t byte) {
  if (trim(text).empty()) return "It is empty.";
  if (byte > text.size()) {
    return "It breaks off after " + std::to_string(text.size()) +
           " bytes, before its JSON is complete.";
  }
  return "It is not valid JSON: the error is at byte " + std::to_string(byte) + ".";
}

// Two-space indentation, non-ASCII characters as \u escapes, one line feed at the end.
std::string file_text(const SyncConfig& config) {
  try {
    return config_to_json(config).dump(2, ' ', /*ensure_ascii=*/true) + "\n";
  } catch (const json::exception& error) {  // text from a caller that is not UTF-8
    throw AppError(std::string("Could not write the sync configuration: ") + error.what());
  }
}

// The first listed member without its type, as a sentence that begins with its name.
std::optional<std::string> unreadable_member_problem(const SyncPair& pair) {
  for (const MemberRule& rule : LISTED_MEMBERS) {
    const auto value = pair.unreadable_members.find(rule.name);
    if (value != pair.unreadable_members.end()) {
      return std::string(rule.name) + " in sync_config.json must be " + rule.kept_type +
             ", not " + value->dump() + ".";
    }
  }
  return std::nullopt;
}

std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

// Of a job that exists, only protect_account_syncs and mark_synced change the reconnect protection
// and the time of the last run. A save carries the job as its caller read it, perhaps before a run
// ended: taking its values would bring back an older last_sync, and the scheduler would run the
// job again at once.
void keep_backend_owned_members(SyncPair& saved, const SyncPair& existing) {
  saved.set_preserve_next_sync(existing.preserve_next_sync());
  saved.last_sync = existing.last_sync;
  saved.unreadable_members.erase("last_sync");
  if (const auto unreadable = existing.unreadable_members.find("last_sync");
      unreadable != existing.unreadable_members.end()) {
    saved.unreadable_members["last_sync"] = *unreadable;
  }
}

}  // namespace

bool SyncPair::preserve_next_sync() const {
  const auto flag = trailing_members.find(PRESERVE_NEXT_SYNC);
  return flag != trailing_members.end() && is_truthy(*flag);
}

void SyncPair::set_preserve_next_sync(bool preserve) {
  trailing_members[PRESERVE_NEXT_SYNC] = preserve;
}

std::int64_t SyncPair::deletion_guard_percent() const {
  const auto percent = trailing_members.find(DELETION_GUARD_PERCENT);
  const std::optional<std::int64_t> stored =
      percent == trailing_members.end() ? std::nullopt : to_integer(*percent);
  return stored && !deletion_guard_problem(*stored) ? *stored : DEFAULT_DELETION_GUARD_PERCENT;
}

void SyncPair::set_deletion_guard_percent(std::int64_t percent) {
  trailing_members[DELETION_GUARD_PERCENT] = percent;
}

SyncPair sync_pair_from_json(const json& record) {
  SyncPair pair;
  if (!is_truthy(record)) return pair;
  if (!record.is_object()) throw AppError("A sync job is neither a JSON object nor empty.");
  for (const auto& [name, value] : record.items()) {
    if (const MemberRule* rule = find_listed_member(name)) {
      rule->read(pair, value, rule->name);
    } else {
      pair.trailing_members[name] = value;
    }
  }
  return pair;
}

json sync_pair_to_json(const SyncPair& pair) {
  json record = json::object();
  for (const MemberRule& rule : LISTED_MEMBERS) record[rule.name] = rule.write(pair);
  for (const auto& [name, value] : pair.trailing_members.items()) record[name] = value;
  return record;
}

std::optional<std::string> window_days_problem(std::string_view member, std::int64_t days) {
  if (days >= 0 && days <= MAX_WINDOW_DAYS) return std::nullopt;
  return std::string(member) + " must be between 0 and " + std::to_string(MAX_WINDOW_DAYS) +
         " days (ten years), not " + std::to_string(days) + ".";
}

std::optional<std::string> sync_interval_problem(std::int64_t minutes) {
  if (minutes >= 0) return std::nullopt;
  return "sync_interval must be 0 (manual) or more minutes, not " + std::to_string(minutes) + ".";
}

std::optional<std::string> deletion_guard_problem(std::int64_t percent) {
  if (percent >= 1 && percent <= 100) return std::nullopt;
  return "deletion_guard_percent must be between 1 and 100, not " + std::to_string(percent) + ".";
}

std::optional<std::string> sync_pair_problem(const SyncPair& pair) {
  std::optional<std::string> problem = unreadable_member_problem(pair);
  if (!problem) problem = window_days_problem("days_back", pair.days_back);
  if (!problem) problem = window_days_problem("days_ahead", pair.days_ahead);
  if (!problem) return std::nullopt;
  return "Sync pair " + pair.id + " cannot be used until it is corrected: its " + *problem;
}

ConfigStore::ConfigStore() : ConfigStore(data_file(CONFIG_FILE_NAME)) {}

ConfigStore::ConfigStore(std::filesystem::path path, Clock clock, FileCalls* file_calls)
    : path_(std::move(path)),
      clock_(clock ? std::move(clock) : Clock(system_now)),
      file_calls_(file_calls ? *file_calls : FileCalls::system()) {}

// A read is kept only when the file was last modified a while before: a file system whose clock
// ticks coarsely gives a second write within the same tick the same time, and when the size is the
// same too, that write would go unseen.
SyncConfig ConfigStore::read_config() {
  const std::optional<FileStamp> stamp = file_stamp();
  if (stamp && kept_ && kept_->stamp == *stamp) return kept_->config;
  kept_.reset();
  SyncConfig config = read_config_file();
  const bool settled =
      stamp && std::filesystem::file_time_type::clock::now() - stamp->modified >= SETTLED_AFTER;
  if (!kept_ && settled) kept_ = KeptConfig{config, *stamp};
  return config;
}

SyncConfig ConfigStore::read_config_file() {
  const std::optional<std::string> text = read_file_text(path_);
  if (!text) return SyncConfig{};
  const auto unusable = [this](const std::string& problem) {
    return AppError::internal("The sync configuration file " + path_.string() +
                              " cannot be used. " + problem);
  };
  json parsed;
  try {
    parsed = json::parse(*text);
  } catch (const json::parse_error& error) {
    throw unusable(json_problem(*text, error.byte));
  }
  SyncConfig config;
  try {
    config = migrate(parsed);
  } catch (const AppError& error) {
    throw unusable(error.what());
  }
  if (!same_members(config_to_json(config), parsed)) write_config(config);
  return config;
}

// A change of the jobs is refused while the file cannot be read: writing the jobs this store
// knows of over it would lose those that only the damaged file still holds.
SyncConfig ConfigStore::read_config_to_change() {
  try {
    return read_config();
  } catch (const AppError& error) {
    if (error.is_unexpected() || error.http_status() != 500) throw;
    throw AppError::conflict(error.what());
  }
}

void ConfigStore::check_changeable() {
  std::lock_guard lock(mutex_);
  read_config_to_change();
}

// What was written is known, so it is kept at once under the stamp of the file it made. Only an
// edit of the same size within the same clock tick as this write would go unseen, and no hand
// edit follows a write of the service that closely.
void ConfigStore::write_config(const SyncConfig& config) {
  kept_.reset();
  const std::string text = file_text(config);
  const std::filesystem::path folder = path_.parent_path();
  std::error_code error;
  if (!folder.empty()) std::filesystem::create_directories(folder, error);
  if (error) {
    throw AppError("Could not create the folder " + folder.string() + ": " + error.message());
  }
  write_file_atomically(path_, text, ".sync_config.", ".tmp", file_calls_);
  if (const std::optional<FileStamp> stamp = file_stamp()) kept_ = KeptConfig{config, *stamp};
}

std::optional<ConfigStore::FileStamp> ConfigStore::file_stamp() const {
  std::error_code error;
  FileStamp stamp;
  stamp.modified = std::filesystem::last_write_time(path_, error);
  if (error) return std::nullopt;
  stamp.size = std::filesystem::file_size(path_, error);
  if (error) return std::nullopt;
  return stamp;
}

SyncConfig ConfigStore::load() {
  std::lock_guard lock(mutex_);
  return read_config();
}

void ConfigStore::save(const SyncConfig& config) {
  std::lock_guard lock(mutex_);
  write_config(config);
}

std::vector<SyncPair> ConfigStore::list_pairs() { return load().pairs; }

std::optional<SyncPair> ConfigStore::get_pair(const std::string& pair_id) {
  for (SyncPair& pair : list_pairs()) {
    if (pair.id == pair_id) return std::move(pair);
  }
  return std::nullopt;
}

SyncPair ConfigStore::upsert_pair(const SyncPair& pair) {
  std::lock_guard lock(mutex_);
  SyncConfig config = read_config_to_change();
  // Round trip through the file form, so that a record from a caller is normalised exactly as
  // one read from the file.
  SyncPair stored = sync_pair_from_json(sync_pair_to_json(pair));
  auto existing =
      std::find_if(config.pairs.begin(), config.pairs.end(),
                   [&stored](const SyncPair& candidate) { return candidate.id == stored.id; });
  if (existing != config.pairs.end()) {
    keep_backend_owned_members(stored, *existing);
    *existing = stored;
  } else {
    config.pairs.push_back(stored);
  }
  write_config(config);
  return stored;
}

bool ConfigStore::delete_pair(const std::string& pair_id) {
  std::lock_guard lock(mutex_);
  SyncConfig config = read_config_to_change();
  const auto removed =
      std::erase_if(config.pairs, [&pair_id](const SyncPair& pair) { return pair.id == pair_id; });
  write_config(config);
  return removed > 0;
}

void ConfigStore::protect_account_syncs(const std::string& account_id) {
  std::lock_guard lock(mutex_);
  SyncConfig config = read_config_to_change();
  for (SyncPair& pair : config.pairs) {
    if (pair.google_account_id == account_id) pair.set_preserve_next_sync(true);
  }
  write_config(config);
}

std::optional<SyncPair> ConfigStore::mark_synced(const std::string& pair_id,
                                                 bool clear_reconnect_protection) {
  std::lock_guard lock(mutex_);
  SyncConfig config = read_config_to_change();
  for (SyncPair& pair : config.pairs) {
    if (pair.id != pair_id) continue;
    pair.last_sync = format_local_time(clock_(), LAST_SYNC_FORMAT);
    pair.unreadable_members.erase("last_sync");
    if (clear_reconnect_protection) pair.set_preserve_next_sync(false);
    write_config(config);
    return pair;
  }
  return std::nullopt;
}

}  // namespace tavrin
