// Everything one sync run touches, for tests of the sync engine: make-sim-home's simulated Mac with
// Outlook read through the real tools (classic Outlook from macsim's state, New Outlook from the
// stand-in store through the reader process), the fake Google service as a real process with one
// signed-in account, and a sync state database in a temporary folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "google_credentials.h"
#include "native_sync.h"
#include "platform/http_transport.h"
#include "support/environment_variable.h"
#include "support/fake_google_process.h"
#include "support/simulated_outlook.h"
#include "support/temp_dir.h"
#include "sync_db.h"
#include "sync_engine.h"

namespace tavrin {
class GoogleCalendar;
class RequestPacer;
}  // namespace tavrin

namespace tavrin::test {

class SyncTestbed {
 public:
  enum class Client { legacy, new_outlook };

  // The Google calendar the copies go to, owned by the signed-in account; its zone is the test's.
  static constexpr const char* CALENDAR = "copies@example.com";
  // The test's zone (TZ) and the calendar's. Without daylight saving time a day is always 24
  // hours, so a window's edges are the same however they are counted; the half-hour offset
  // catches whole-hour assumptions.
  static constexpr const char* ZONE = "Asia/Kolkata";

  // Outlook installed and running with `active` as its client; the classic sample calendars are
  // replaced by one empty calendar (CLASSIC_CALENDAR).
  explicit SyncTestbed(Client active);
  SyncTestbed(const SyncTestbed&) = delete;
  SyncTestbed& operator=(const SyncTestbed&) = delete;

  static constexpr std::int64_t CLASSIC_CALENDAR = 7;

  // ---- Outlook ----
  SimulatedOutlook& mac() { return mac_; }
  // The reader the engine uses: the simulated Outlook's, which keeps no rows, until
  // keep_outlook_rows.
  OutlookCalendar& outlook() { return row_keeping_outlook_ ? *row_keeping_outlook_ : mac_.outlook; }
  // From now on the engine reads through one reader that keeps classic Outlook's rows in db(), as
  // the service's does, and times its full reads by `clock`; reopen_db keeps it on the database it
  // opens.
  void keep_outlook_rows(ClassicReader::Clock clock);
  native_sync::SnapshotSource& snapshots() { return snapshots_; }
  // Which client Outlook's preferences name: nothing makes it unknown.
  void set_active_client(std::optional<Client> active);
  // The events of CLASSIC_CALENDAR, in macsim's form (sim/macsim/README.md).
  void set_classic_events(const std::vector<nlohmann::json>& events);
  nlohmann::json classic_events() const;

  // ---- Google ----
  FakeGoogleProcess& google() { return google_; }
  // A client of the signed-in account; the real transport when none is given.
  // With a transport its requests take turns on it; `pacer` defaults to Google's pace.
  std::unique_ptr<GoogleCalendar> google_client(
      std::unique_ptr<HttpTransport> transport = nullptr,
      std::shared_ptr<RequestPacer> pacer = nullptr) const;
  // A client whose requests fly in parallel, paced by `pacer`.
  std::unique_ptr<GoogleCalendar> parallel_google_client(std::shared_ptr<RequestPacer> pacer) const;
  // Every event of CALENDAR as the fake stores it, deleted ones included.
  std::vector<nlohmann::json> stored_events() const;
  // The stored events whose status is not "cancelled".
  std::vector<nlohmann::json> live_events() const;
  // Requests of the Calendar API since the last clear: all of them, or only those that write.
  std::vector<nlohmann::json> calendar_requests() const;
  std::vector<nlohmann::json> calendar_writes() const;
  void clear_requests() const;
  // Behind the client's back.
  void edit_in_google(const std::string& event_id, const nlohmann::json& changes) const;
  void delete_in_google(const std::string& event_id, bool purge = false) const;
  // The next request matching `rule` (POST /_sim/faults members) fails or waits.
  void add_fault(nlohmann::json rule) const;

  // ---- State ----
  SyncDB& db() { return *db_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  // A new SyncDB over the same file, as a restarted service opens it.
  void reopen_db();

  // An engine as the service makes one, over this Outlook and database, logging to `log_lines`.
  SyncEngine engine(GoogleCalendar& google, SyncEngine::Clock clock);

  // The log callback's lines, collected.
  std::function<void(const std::string&)> log_callback();
  std::vector<std::string> log_lines;

 private:
  FakeGoogleProcess google_;
  ScopedEnvironmentVariable api_{"TAVRIN_GOOGLE_API_URL", google_.base_url()};
  ScopedEnvironmentVariable zone_{"TZ", ZONE};
  SimulatedOutlook mac_;
  native_sync::OutlookNativeSource snapshots_{mac_.snapshot};
  TempDir folder_;
  std::filesystem::path db_path_;
  std::unique_ptr<SyncDB> db_;
  // Forwards to whichever SyncDB db_ holds.
  class CurrentDatabaseRows final : public OutlookRowStore {
   public:
    explicit CurrentDatabaseRows(const std::unique_ptr<SyncDB>& db) : db_(db) {}
    std::vector<StoredOutlookRow> outlook_rows(std::int64_t calendar_id) override {
      return db_->outlook_rows(calendar_id);
    }
    void save_outlook_rows(std::int64_t calendar_id, const OutlookRowChanges& changes) override {
      db_->save_outlook_rows(calendar_id, changes);
    }

   private:
    const std::unique_ptr<SyncDB>& db_;
  };
  CurrentDatabaseRows rows_{db_};
  std::unique_ptr<OutlookCalendar> row_keeping_outlook_;
  GoogleCredentials credentials_;
};

// Names the client in test names and messages.
inline void PrintTo(SyncTestbed::Client client, std::ostream* out) {
  *out << (client == SyncTestbed::Client::new_outlook ? "New Outlook" : "classic Outlook");
}

}  // namespace tavrin::test
