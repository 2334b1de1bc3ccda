// The sync state database (sync_state.db): per job, which Outlook event was copied to which Google
// event; the binding of a job to one New Outlook calendar; the events the user hid; the calendar
// view's snapshot of each job's Outlook events; classic Outlook's event rows as last read; and an
// append-only log of sync actions.
//
// Times written here are local wall-clock times in ISO 8601 without an offset, with microseconds
// (left out when zero). Booleans are stored as 0 and 1.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "outlook_row_store.h"
#include "sync_pair_id.h"

namespace tavrin {

namespace sqlite {
class Database;
class Statement;
class Transaction;
}

// One row of `sync_map`: an Outlook event of a job and its Google copy.
struct Mapping {
  std::string pair_id;
  std::string outlook_id;
  std::string google_event_id;
  // The event's change marker at the last write. The empty text differs from every real marker,
  // so such a mapping counts as changed until it is written again.
  std::optional<std::string> outlook_modified;
  std::optional<std::string> subject;  // title at the last write, for log texts
  std::string synced_at;

  bool operator==(const Mapping&) const = default;
};

// One row of `native_source_state`: the New Outlook calendar a job is bound to.
struct NativeSource {
  std::string pair_id;
  std::int64_t calendar_id = 0;  // negative, as every New Outlook calendar id
  std::string migrated_at;
  // Mappings without a New Outlook identity when a reviewed identity migration bound the job.
  std::int64_t preserved_legacy_count = 0;

  bool operator==(const NativeSource&) const = default;
};

// One row of `sync_log`.
struct SyncLogEntry {
  std::int64_t id = 0;
  std::string timestamp;
  std::string action;  // "created", "updated", "deleted", "hidden", "error", "sync_complete", …
  std::optional<std::string> subject;
  std::optional<std::string> detail;

  bool operator==(const SyncLogEntry&) const = default;
};

// The columns of `event_cache`, in table order.
inline constexpr std::array<std::string_view, 24> EVENT_CACHE_COLUMNS = {
    "pair_id",       "outlook_id",       "subject",   "location",   "description",
    "start_time",    "end_time",         "all_day",   "timezone",   "is_private",
    "free_busy",     "is_occurrence",    "organizer", "attendees",  "attendee_count",
    "has_reminder",  "reminder_minutes", "modified",  "cancelled",  "status",
    "status_detail", "google_event_id",  "synced_at", "captured_at"};

// One row of `event_cache`, members in column order. Members that may be absent are optional and
// are stored as NULL when they are.
struct EventCacheRow {
  std::string pair_id;
  std::string outlook_id;
  std::optional<std::string> subject;
  std::optional<std::string> location;
  std::optional<std::string> description;
  std::optional<std::string> start_time;  // ISO 8601 text
  std::optional<std::string> end_time;
  bool all_day = false;
  std::optional<std::string> timezone;
  bool is_private = false;
  std::optional<std::string> free_busy;  // lower case
  bool is_occurrence = false;
  std::optional<std::string> organizer;
  std::optional<std::string> attendees;  // JSON array of attendee objects
  std::int64_t attendee_count = 0;       // before any truncation
  bool has_reminder = false;
  std::int64_t reminder_minutes = 0;
  std::optional<std::string> modified;
  bool cancelled = false;
  std::string status;
  std::optional<std::string> status_detail;
  std::optional<std::string> google_event_id;
  std::optional<std::string> synced_at;
  std::string captured_at;

  bool operator==(const EventCacheRow&) const = default;
};

// What became of a deletion the deletion guard held back: still waiting for the user, approved
// ("Delete them", carried out by the next run), or kept ("Keep the copies": not proposed again
// while its event stays away).
enum class HeldState { held, approved, kept };

// One row of `held_deletions`: a mapped event whose copy a run wanted to delete. Its mapping and
// copy stay until a run deletes them.
struct HeldDeletion {
  std::string outlook_id;
  std::optional<std::string> subject;
  HeldState state = HeldState::held;

  bool operator==(const HeldDeletion&) const = default;
};

// What one write of a run did to one copy, kept so that the run can be taken back.
enum class JournalKind { inserted, updated, deleted };

// One row of `run_journal`. The journal holds the last run of a job that wrote, in write order.
struct JournalEntry {
  JournalKind kind = JournalKind::inserted;
  std::string outlook_id;
  std::string google_event_id;
  std::optional<std::string> subject;
  // The copy's revision after the run's write; none for a deletion (Google answers it with no
  // body).
  std::optional<std::string> etag;
  // The copy as Google had it before the run changed it (JSON): set for updates and deletions.
  std::optional<std::string> previous_body;
  // The job's mapping for the event before the write; none when there was none.
  std::optional<Mapping> previous_mapping;

  bool operator==(const JournalEntry&) const = default;
};

// A journal entry as an undo goes through it.
struct JournalStep {
  std::int64_t position = 0;  // the entry's place in the journal
  JournalEntry entry;
  // An undo took the entry up and may have written its copy in Google, but has not yet put the
  // job's records back: whoever finds it so reads the copy to tell whether that write was made.
  bool undo_started = false;

  bool operator==(const JournalStep&) const = default;
};

// The answer to an undo whose journal has a row that cannot be read; the journal is dropped.
inline constexpr const char* UNREADABLE_JOURNAL =
    "The undo record of this job's last sync is unreadable, so that sync cannot be undone; the "
    "record was dropped.";

// What a check of Google found of one copy behind the job's back: edited since the job's last
// write, or deleted (gone or cancelled).
enum class DriftKind { changed, deleted };

struct DriftFinding {
  std::string outlook_id;
  DriftKind kind = DriftKind::changed;

  bool operator==(const DriftFinding&) const = default;
};

// The revision the job's last write left a copy at.
struct CopyRevision {
  std::string google_event_id;
  std::string etag;

  bool operator==(const CopyRevision&) const = default;
};

// One row of `pending_moves`: a mapped copy that is still in the calendar the job wrote to before
// it was pointed at another one, with the mapping's Google id.
struct PendingMove {
  std::string outlook_id;
  std::string google_event_id;
  std::optional<std::string> subject;
  std::string from_calendar_id;
  std::optional<std::string> from_account_id;

  bool operator==(const PendingMove&) const = default;
};

// A Google write that succeeded: its mapping and its sync log entry ("created", "updated", …).
struct SyncedWrite {
  Mapping mapping;
  std::string action;
  std::optional<std::string> detail;
  std::optional<JournalEntry> journal;  // what an undo of the write needs
};

// What the next snapshot needs of a cached row: whether a new row differs from it, and the
// error it shows, since an error sticks while its event keeps the token it failed with.
struct CachedRowDigest {
  std::uint64_t content = 0;  // a fingerprint of every column but the capture time
  // A fingerprint of everything the row was made from, when it was made here; 0: not known.
  std::uint64_t inputs = 0;
  bool error = false;         // the status is "error"
  std::string error_token;    // then the row's `modified`
  std::optional<std::string> error_detail;  // and its status detail

  bool operator==(const CachedRowDigest&) const = default;
};
CachedRowDigest row_digest(const EventCacheRow& row);

// A job's cached rows as digests, by Outlook id.
using RowDigests = std::unordered_map<std::string, CachedRowDigest>;

// What the job list shows of a job's state here.
struct JobSummary {
  std::int64_t tracked_count = 0;   // mappings
  std::int64_t held_deletions = 0;  // waiting for the user
  bool has_journal = false;         // the last run can be taken back
  std::int64_t drift_changed = 0;
  std::int64_t drift_deleted = 0;
  std::optional<std::string> drift_checked_at;  // none when never checked

  bool operator==(const JobSummary&) const = default;
};

// Names the contents of a table, or of the whole database: two reads that see the same version
// see the same rows.
struct TableVersion {
  std::uint64_t own_writes = 0;    // rows written to it through this SyncDB
  std::int64_t other_commits = 0;  // SQLite's data_version: commits through other connections

  bool operator==(const TableVersion&) const = default;
};

// A job's mappings as they were at one version of the database.
struct MappingsRead {
  std::vector<Mapping> mappings;
  TableVersion read_at;
};

// One step of the reviewed identity migration: the job's mapping for `old_outlook_id` becomes the
// mapping for `new_outlook_id`.
struct IdentityRename {
  std::string old_outlook_id;
  std::string new_outlook_id;
};

// Shared by all threads of the service through one connection, which one operation at a time uses
// (a connection per thread would keep a page cache and prepared statements for every request
// worker that ever touched the database). Operations are short, and a whole sync run is ordered by
// the sync lock anyway. Another process (or another SyncDB) on the same file is ordered by SQLite's
// file locking: a connection that finds the database locked waits up to 5 seconds before failing.
// Single-statement writes commit at once; replace_event_cache, update_event_cache,
// record_synced, finish_undo_step, migrate_native_mappings and save_outlook_rows are single
// transactions. Database
// errors reach the caller as AppError.
class SyncDB final : public OutlookRowStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // sync_state.db in the data directory.
  SyncDB();
  // Makes the database files owner-only, opens the connection and brings the schema up to date.
  explicit SyncDB(std::filesystem::path path, Clock clock = {});
  ~SyncDB();
  SyncDB(const SyncDB&) = delete;
  SyncDB& operator=(const SyncDB&) = delete;

  // Mappings.
  std::optional<Mapping> get_mapping(std::string_view outlook_id,
                                     std::string_view pair_id = DEFAULT_PAIR_ID);
  std::vector<Mapping> get_all_mappings(std::string_view pair_id = DEFAULT_PAIR_ID);
  // With the version of the database they were read at, for current_mappings.
  MappingsRead read_mappings(std::string_view pair_id);
  // The job's mappings now: those of `earlier` when no row has been written since it was read,
  // else read again. A run that changed nothing need not read them twice.
  std::vector<Mapping> current_mappings(std::string_view pair_id, MappingsRead earlier);
  // Inserts, or replaces the Google id, change marker and subject of the existing row; either
  // way `synced_at` becomes now.
  void upsert_mapping(std::string_view outlook_id, std::string_view google_event_id,
                      const std::optional<std::string>& outlook_modified,
                      const std::optional<std::string>& subject,
                      std::string_view pair_id = DEFAULT_PAIR_ID);
  // The mappings of Google writes that succeeded, each with its sync log entry and its journal
  // entry (see journal_write), in order and in one transaction: a run records its writes in
  // groups rather than with a commit each. If one fails, none is recorded. `synced_at` becomes
  // now.
  void record_synced(const std::vector<SyncedWrite>& writes);
  void delete_mapping(std::string_view outlook_id, std::string_view pair_id = DEFAULT_PAIR_ID);
  void clear_all_mappings(std::string_view pair_id = DEFAULT_PAIR_ID);
  std::int64_t get_synced_count(std::string_view pair_id = DEFAULT_PAIR_ID);

  // Kept per job until any row is written through this SyncDB or another connection commits:
  // every open interface asks for them with the job list, every few seconds.
  JobSummary job_summary(std::string_view pair_id);
  // One for each job of `pair_ids`, in order.
  std::vector<JobSummary> job_summaries(const std::vector<std::string>& pair_ids);

  // New Outlook binding.
  std::optional<NativeSource> native_source(std::string_view pair_id = DEFAULT_PAIR_ID);
  // Throws when the job is already bound.
  void bind_native_source(std::string_view pair_id, std::int64_t calendar_id);
  // In one transaction: renames each mapping in order (its change marker becomes empty text), then
  // binds the job, counting the mappings left without a New Outlook identity. If a mapping to
  // rename is gone, throws "Mappings changed since migration was reviewed; migration stopped.";
  // on any error nothing is changed.
  void migrate_native_mappings(std::string_view pair_id, std::int64_t calendar_id,
                               const std::vector<IdentityRename>& renames);

  // Log.
  void add_log(std::string_view action, const std::optional<std::string>& subject = std::nullopt,
               const std::optional<std::string>& detail = std::nullopt);
  // Newest first.
  std::vector<SyncLogEntry> get_recent_logs(std::int64_t limit = 100);

  // Event cache.
  // In one transaction: deletes every cached row of the job, then inserts `rows` (each carries its
  // own pair_id). If any insert fails, the job's previous rows stay.
  void replace_event_cache(std::string_view pair_id, const std::vector<EventCacheRow>& rows);
  // A job's next snapshot, written in one transaction row by row as the rows are made, so that
  // the rows of a large window are never all held at once. Rows not written or removed are left
  // as they were, apart from the capture time commit() gives every row of the job. Destroyed
  // without commit(), or after a failed write (a key written twice, a missing not-null column), it
  // leaves the job's previous rows. Holds the database for its whole life.
  class EventCacheWriter {
   public:
    EventCacheWriter(const EventCacheWriter&) = delete;
    EventCacheWriter& operator=(const EventCacheWriter&) = delete;
    ~EventCacheWriter();

    // In place of the row with its key.
    void write(const EventCacheRow& row);
    void remove(std::string_view outlook_id);
    // `digests`: those of all the job's rows now, kept for take_row_digests.
    void commit(std::string_view captured_at, RowDigests digests);

   private:
    friend class SyncDB;
    EventCacheWriter(SyncDB& db, std::string_view pair_id);

    SyncDB& db_;
    const std::string pair_id_;
    std::unique_lock<std::recursive_mutex> lock_;
    std::unique_ptr<sqlite::Transaction> transaction_;
    std::unique_ptr<sqlite::Statement> remove_;
    std::unique_ptr<sqlite::Statement> insert_;
    std::set<std::string, std::less<>> written_;
  };
  EventCacheWriter write_event_cache(std::string_view pair_id);
  // The digests of the job's cached rows: those the job's last EventCacheWriter kept, when
  // nothing has written the cache since, else read from the rows. Taken: a second call reads.
  RowDigests take_row_digests(std::string_view pair_id);
  // Rows that overlap the half-open range [start, end), by text comparison of the stored ISO
  // times, ordered by start time; each bound and the job apply only when given.
  std::vector<EventCacheRow> get_cached_events(
      const std::optional<std::string>& pair_id = std::nullopt,
      const std::optional<std::string>& start = std::nullopt,
      const std::optional<std::string>& end = std::nullopt);
  std::optional<EventCacheRow> get_cached_event(std::string_view pair_id,
                                                std::string_view outlook_id);
  // Changes nothing when the row does not exist.
  void update_cached_status(std::string_view pair_id, std::string_view outlook_id,
                            std::string_view status,
                            const std::optional<std::string>& detail = std::nullopt);
  void clear_event_cache(std::string_view pair_id = DEFAULT_PAIR_ID);
  // Changes with every write to the event cache made here and with every commit of another
  // connection to the file, so that whatever is derived from the rows knows when to derive again.
  TableVersion event_cache_version();

  // Hidden events.
  // Hiding again keeps the first `hidden_at` and takes the new subject.
  void hide_event(std::string_view outlook_id,
                  const std::optional<std::string>& subject = std::nullopt,
                  std::string_view pair_id = DEFAULT_PAIR_ID);
  void unhide_event(std::string_view outlook_id, std::string_view pair_id = DEFAULT_PAIR_ID);
  std::set<std::string> get_hidden_ids(std::string_view pair_id = DEFAULT_PAIR_ID);
  void clear_hidden_events(std::string_view pair_id = DEFAULT_PAIR_ID);

  // Held deletions.
  // In the order they were held.
  std::vector<HeldDeletion> get_held_deletions(std::string_view pair_id);
  std::int64_t count_held_deletions(std::string_view pair_id, HeldState state = HeldState::held);
  // In one transaction: the job's rows in state held become exactly `held`, and the rows of
  // `settled` (outlook ids) go, whatever their state.
  void record_held_deletions(std::string_view pair_id, const std::vector<HeldDeletion>& held,
                             const std::vector<std::string>& settled);
  // Moves every row of the job in state `from` to `to`; answers how many moved.
  std::int64_t change_held_state(std::string_view pair_id, HeldState from, HeldState to);
  void forget_held_deletion(std::string_view pair_id, std::string_view outlook_id);
  // The job's held deletions, answers and guarded deletions.
  void clear_held_deletions(std::string_view pair_id);
  // Deletions the guard let through, by time: a record kept for `window`, older ones dropped.
  void note_guarded_deletion(std::string_view pair_id, std::chrono::seconds window);
  std::int64_t count_guarded_deletions(std::string_view pair_id, std::chrono::seconds window);

  // Run journal.
  // Forgets the job's journal: a run that is about to write starts its own.
  void clear_journal(std::string_view pair_id);
  // Forgets the job's journal but the steps marked as taken up by an undo.
  void clear_journal_but_started_undo(std::string_view pair_id);
  // The hook of every Google write of a run, in one transaction: adds the entry to the job's
  // journal, remembers the revision an insert or update left the copy at (forgets it for a
  // deletion), and drops what a check of Google found of that copy, which the write replaced.
  void journal_write(std::string_view pair_id, const JournalEntry& entry);
  // In write order. A row that cannot be read drops the job's journal and throws AppError (500)
  // UNREADABLE_JOURNAL.
  std::vector<JournalStep> get_journal(std::string_view pair_id);
  // get_journal, only the steps an undo took up and did not finish.
  std::vector<JournalStep> started_undo_steps(std::string_view pair_id);
  bool has_journal(std::string_view pair_id);
  // Marks the step as taken up by an undo, before its Google write; or takes the mark away once
  // that write is known not to be in Google.
  void set_undo_started(std::string_view pair_id, std::int64_t position, bool started);
  // Once the undo's write of the step is in Google, in one transaction: the job's mapping of the
  // event becomes the one from before the run (or none), the copy's revision becomes `etag` (the
  // one the undo left; none forgets it), what a check of Google found of the copy is dropped, and
  // the step leaves the journal.
  void finish_undo_step(std::string_view pair_id, const JournalStep& step,
                        const std::optional<std::string>& etag);

  // Copies' revisions and what a check of Google found.
  void remember_revision(std::string_view pair_id, std::string_view outlook_id,
                         std::string_view google_event_id, std::string_view etag);
  // journal_write without a transaction of its own; the copy's finding is looked for only when
  // the job has findings.
  void add_journal_entry(std::string_view pair_id, const JournalEntry& entry, bool job_has_drift);
  // By Outlook id.
  std::map<std::string, CopyRevision> get_revisions(std::string_view pair_id);
  // In one transaction: the job's findings become `findings`, checked now.
  void record_drift(std::string_view pair_id, const std::vector<DriftFinding>& findings);
  std::vector<DriftFinding> get_drift(std::string_view pair_id);
  // When the job's copies were last checked; none when never.
  std::optional<std::string> drift_checked_at(std::string_view pair_id);
  // Findings, check time and revisions: after a reset or the job's deletion.
  void clear_drift(std::string_view pair_id);

  // Copies on their way to the job's new calendar (sync_db_moves.cpp).
  // Every mapped copy of the job that is not on its way already is in `from_calendar_id` of
  // `from_account_id`; in one transaction, which also forgets the last run's journal and what a
  // check of Google found, both about the calendar the copies leave. Answers how many copies are
  // on their way now.
  std::int64_t record_pending_moves(std::string_view pair_id, std::string_view from_calendar_id,
                                    const std::optional<std::string>& from_account_id);
  // With their mappings, in the order they were recorded; rows whose mapping is gone are left out.
  std::vector<PendingMove> get_pending_moves(std::string_view pair_id);
  // The copy is in the job's calendar now, as `google_event_id` at revision `etag` (empty when
  // unknown): one transaction.
  void settle_moved_copy(std::string_view pair_id, std::string_view outlook_id,
                         std::string_view google_event_id, std::string_view etag);
  // The copy is gone from the calendar it was in and not in the job's: its mapping goes with
  // its row, its revision and a held deletion of it, in one transaction, so that the next sync
  // makes the copy anew.
  void forget_unmoved_copy(std::string_view pair_id, std::string_view outlook_id);
  // The copy stays where it is (the job points at its calendar again).
  void drop_pending_move(std::string_view pair_id, std::string_view outlook_id);
  void clear_pending_moves(std::string_view pair_id);

  // Classic Outlook's event rows (sync_db_outlook_rows.cpp), shared by every job that reads the
  // calendar; disposable, since a read that finds a row missing fetches it again.
  std::vector<StoredOutlookRow> outlook_rows(std::int64_t calendar_id) override;
  void save_outlook_rows(std::int64_t calendar_id, const OutlookRowChanges& changes) override;

  // Closes the connection; the next operation opens a new one.
  void close();
  // Empties the connection's page cache: after a sync, the pages it read would otherwise stay
  // held until the next sync.
  void release_memory();

 private:
  // upsert_mapping and add_log at a time given; the caller holds mutex_.
  void upsert_mapping_at(const Mapping& mapping);
  void add_log_at(std::string_view timestamp, std::string_view action,
                  const std::optional<std::string>& subject,
                  const std::optional<std::string>& detail);
  bool has_drift(std::string_view pair_id);
  std::vector<JournalStep> read_journal(std::string_view pair_id, bool started_only);
  // The open connection; the caller holds mutex_ for as long as it uses it.
  sqlite::Database& connection();
  std::string now() const;
  // The database clock's time `span` ago, in seconds since the epoch.
  std::int64_t unix_seconds_before(std::chrono::seconds span) const;
  // Changes whenever another connection has committed; the caller holds mutex_.
  std::int64_t other_commits();
  // Changes whenever any row is written, through this SyncDB or another connection; the caller
  // holds mutex_.
  TableVersion database_version();
  // The kept summary of the job; the caller holds mutex_ and has dropped those of an older version.
  const JobSummary& kept_job_summary(std::string_view pair_id);
  JobSummary read_job_summary(std::string_view pair_id);

  const std::filesystem::path path_;
  const Clock clock_;
  // Held by every operation for its whole length, statements and transactions included; an
  // operation made of others takes it again on the same thread.
  std::recursive_mutex mutex_;
  std::unique_ptr<sqlite::Database> connection_;
  // The rows written through connections closed since, each close counted as one more, so that
  // the count of rows this SyncDB wrote only grows.
  std::uint64_t closed_connections_writes_ = 0;
  std::uint64_t event_cache_writes_ = 0;
  // The row digests each job's last snapshot kept, and the version of the cache they belong to.
  struct KeptDigests {
    TableVersion version;
    RowDigests digests;
  };
  std::map<std::string, KeptDigests, std::less<>> kept_digests_;
  // summaries_ hold while the database version they were made at is current.
  TableVersion summarized_version_;
  std::map<std::string, JobSummary, std::less<>> summaries_;
};

}  // namespace tavrin
