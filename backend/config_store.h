// The user's sync jobs (sync pairs) in sync_config.json: the only owner of the job record. Every
// operation reads the file, brings an older layout up to version 2, and writes the whole document
// back atomically when it changes something. The parsed document is kept between operations, for
// the interface polls the job list, and is read again as soon as the file's modification time or
// size changes, so a hand edit still counts at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sync_pair_id.h"

namespace tavrin {

class FileCalls;

// One sync job. The members' defaults are the default record that migration and normalisation
// start from.
struct SyncPair {
  std::string id{DEFAULT_PAIR_ID};
  std::string name = "Default sync";
  std::optional<std::int64_t> outlook_calendar_id;  // > 0 legacy Outlook, < 0 New Outlook
  std::optional<std::string> google_calendar_id;
  std::optional<std::string> google_account_id;  // lower case
  std::int64_t days_back = 7;
  std::int64_t days_ahead = 30;
  std::int64_t sync_interval = 15;  // minutes
  bool include_recurring = true;
  bool delete_removed = true;
  bool copy_attendees = false;
  bool enabled = true;
  std::optional<std::string> last_sync;  // local time in LAST_SYNC_FORMAT
  // `preserve_next_sync`, `deletion_guard_percent` and members this version does not know, in the order in which they were
  // added. They are written after the members above, so the flag lives here to keep its place.
  nlohmann::ordered_json trailing_members = nlohmann::ordered_json::object();
  // Members above whose stored value lacks the member's type (a hand edit of the file), by name.
  // The file keeps them verbatim in their places, the typed members read as null, and the job
  // cannot be used until they are corrected (sync_pair_problem).
  nlohmann::ordered_json unreadable_members = nlohmann::ordered_json::object();

  // Reconnect protection: while set, the next run of the job must not delete any Google event.
  // Absent counts as false.
  bool preserve_next_sync() const;
  void set_preserve_next_sync(bool preserve);

  // A run that would delete more than this share of the job's copies (and more than 5), or all of
  // them, deletes none and holds them for the user. Kept among the trailing members, so that jobs
  // saved before it existed read as the default (50) and files stay as they are until it is set.
  std::int64_t deletion_guard_percent() const;
  void set_deletion_guard_percent(std::int64_t percent);

  bool operator==(const SyncPair&) const = default;
};

// The whole file.
struct SyncConfig {
  std::int64_t version = 2;
  std::vector<SyncPair> pairs;  // in the order in which they were first saved

  bool operator==(const SyncConfig&) const = default;
};

inline constexpr const char* LAST_SYNC_FORMAT = "%Y-%m-%d %I:%M %p";

// The longest sync window on either side of now: ten years.
inline constexpr std::int64_t MAX_WINDOW_DAYS = 3650;

// A record as read from a file or a caller, normalised: defaults for missing members, a fresh id
// for an empty one, "Calendar sync" for an empty name, the account id in lower case or null, the
// window and interval as integers and the four switches as booleans. Other members are kept as
// given; one of them without its type goes to unreadable_members. Throws AppError when `record`
// is neither an object nor empty (null, "", 0, false, [], {}).
SyncPair sync_pair_from_json(const nlohmann::ordered_json& record);

// The record with the members in file order, as callers see it: unreadable members are null.
nlohmann::ordered_json sync_pair_to_json(const SyncPair& pair);

// Why `days` cannot be the window member `member` (days_back or days_ahead), as a sentence that
// names it; nothing from 0 to MAX_WINDOW_DAYS.
std::optional<std::string> window_days_problem(std::string_view member, std::int64_t days);

// Why `minutes` cannot be the job's sync_interval; nothing for 0 (manual) and more.
std::optional<std::string> sync_interval_problem(std::int64_t minutes);

// Why `percent` cannot be the job's deletion_guard_percent; nothing from 1 to 100.
std::optional<std::string> deletion_guard_problem(std::int64_t percent);

// Why the stored job cannot be used, as a sentence that names the job and the member: a member
// without its type, or a window out of range. Nothing for a job that can run.
std::optional<std::string> sync_pair_problem(const SyncPair& pair);

// Thread-safe: one re-entrant lock serialises every operation's whole read-modify-write within
// the instance. It does not guard against other processes; the service makes one instance.
// A file that cannot be read or migrated makes every operation throw AppError with a sentence
// that names the file and what is wrong with it (500 for a read, 409 for a change), and is never
// overwritten, until it is repaired.
class ConfigStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // sync_config.json in the data directory.
  ConfigStore();
  explicit ConfigStore(std::filesystem::path path, Clock clock = {},
                       FileCalls* file_calls = nullptr);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // The migrated document; written back only when migration changed it.
  SyncConfig load();
  // Writes `config` as it is, without normalising it.
  void save(const SyncConfig& config);

  std::vector<SyncPair> list_pairs();
  // The first job whose id equals `pair_id` exactly.
  std::optional<SyncPair> get_pair(const std::string& pair_id);
  // Normalises `pair`, replaces the stored job with its id in place or appends it, and returns it
  // as stored. An existing job keeps its stored reconnect protection and last_sync whatever
  // `pair` says: only the runs change them.
  SyncPair upsert_pair(const SyncPair& pair);
  // Throws as a change would when the file cannot be read, so that a change can be refused
  // before anything else is asked.
  void check_changeable();
  // Removes every job with the id; true when there was one. Writes the file either way.
  bool delete_pair(const std::string& pair_id);
  // Sets the reconnect protection of every job whose account id equals `account_id` exactly.
  void protect_account_syncs(const std::string& account_id);
  // Stamps `last_sync` with the current local time and, if asked, clears the reconnect
  // protection. Nothing for an unknown id.
  std::optional<SyncPair> mark_synced(const std::string& pair_id,
                                      bool clear_reconnect_protection = false);

 private:
  // What identifies one content of the file without reading it.
  struct FileStamp {
    std::filesystem::file_time_type modified;
    std::uintmax_t size = 0;
    bool operator==(const FileStamp&) const = default;
  };
  struct KeptConfig {
    SyncConfig config;
    FileStamp stamp;
  };

  SyncConfig read_config();                     // REQUIRES: mutex_ held
  SyncConfig read_config_file();                // REQUIRES: mutex_ held
  SyncConfig read_config_to_change();           // REQUIRES: mutex_ held
  void write_config(const SyncConfig& config);  // REQUIRES: mutex_ held
  std::optional<FileStamp> file_stamp() const;

  const std::filesystem::path path_;
  const Clock clock_;
  FileCalls& file_calls_;
  // Held for every public operation, from the read to the write-back.
  std::recursive_mutex mutex_;
  // The document as last read or written, while the file still has `stamp`.
  std::optional<KeptConfig> kept_;
};

}  // namespace tavrin
