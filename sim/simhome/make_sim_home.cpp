// make-sim-home: lays out a simulated home for tests and the demo: the Outlook application with
// the stand-in HxCore framework, New Outlook's store and classic Outlook's calendars with sample
// events whose dates are relative to today, and the simulated Mac's state (README.md).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "classic_samples.h"
#include "mac_state.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kUsage =
    "usage: make-sim-home DIR [--client legacy|new] [--not-running] [--not-installed]\n";

constexpr const char* kApplication = "Applications/Microsoft Outlook.app";
constexpr const char* kProfile =
    "Library/Group Containers/UBF8T346G9.Office/Outlook/Outlook 15 Profiles/Main Profile";
// A tick is 100 nanoseconds: 600,000,000 a minute is 10,000,000 a second. The constant is 64 bits
// wide because 15 minutes already make 9,000,000,000 ticks.
constexpr std::int64_t kTicksPerMinute = 600'000'000;

struct Options {
  fs::path home;
  bool new_outlook = false;
  bool running = true;
  bool installed = true;
};

// Returns false for anything it does not understand, and main then prints the usage. When an
// option is repeated, the last one counts.
bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // A trailing --client without a value fails this test, matches no later branch and is rejected
    // at the end of the chain.
    if (argument == "--client" && i + 1 < argc) {
      const std::string client = argv[++i];
      if (client != "legacy" && client != "new") return false;
      options.new_outlook = client == "new";
    } else if (argument == "--not-running") {
      options.running = false;
    } else if (argument == "--not-installed") {
      options.installed = false;
    } else if (options.home.empty() && !argument.starts_with("--")) {
      // The first argument without a leading "--" becomes the home; a second one finds the home
      // already set and is rejected.
      options.home = argument;
    } else {
      return false;
    }
  }
  // Also false for an empty DIR argument, which leaves the home empty.
  return !options.home.empty();
}

// Linux's link to the running executable, so the result does not depend on the working directory.
// A link that cannot be read throws, and main reports it.
fs::path own_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Creates the missing parent folders, since opening a file for writing does not, and replaces an
// earlier file. Keys come out in the order they were added, because Json is the ordered variant.
void write_json(const fs::path& file, const Json& document) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << document.dump(2) << '\n';
}

// ---------------------------------------------------------------------------------------------
// Sample store

std::string utc_text(date::sys_seconds instant) { return date::format("%FT%TZ", instant); }

// Global object ids as Outlook makes them: class bytes, the instance date (zero for a single
// event), a creation time, 8 reserved bytes, the data size and the data.
class GlobalObjectIds {
 public:
  // The empty date has month 0, so it is not ok() and with_instance_date writes four zero bytes
  // for it.
  std::string single(int seed) const { return hex(with_instance_date(data_of(seed), {})); }
  // Instances of one series share the seed and therefore the data; their ids differ in the four
  // date bytes alone.
  std::string instance(int seed, date::year_month_day original) const {
    return hex(with_instance_date(data_of(seed), original));
  }
  // An invitation that came from another calendar system carries its UID.
  std::string external(const std::string& uid) const {
    // The length is given because the text holds zero bytes, where a plain C string would end: 8
    // letters and 4 bytes make 12.
    std::string data("vCal-Uid\x01\x00\x00\x00", 12);
    data += uid;
    // The closing zero counts towards the data size: a UID of 35 characters gives 12 + 35 + 1 =
    // 48.
    data += '\0';
    return hex(with_instance_date(data, {}));
  }

 private:
  // Sixteen bytes that look random but depend on the seed alone, so an event keeps its data from
  // one run to the next. The unsigned arithmetic wraps at 32 bits by definition.
  static std::string data_of(int seed) {
    std::string data;
    std::uint32_t state = 0x9E3779B9u * static_cast<std::uint32_t>(seed + 1);
    for (int i = 0; i < 16; ++i) {
      state = state * 1664525u + 1013904223u;
      // Takes the top byte because the low bits of such a generator repeat after short periods.
      data += static_cast<char>(state >> 24);
    }
    return data;
  }

  // The header is 16 + 4 + 8 + 8 + 4 = 40 bytes, followed by the data. With the 16 bytes of
  // data_of an id has 56 bytes, or 112 hex digits.
  static std::string with_instance_date(const std::string& data, date::year_month_day date) {
    std::string bytes("\x04\x00\x00\x00\x82\x00\xE0\x00\x74\xC5\xB7\x10\x1A\x82\xE0\x08", 16);
    if (date.ok()) {
      const int year = static_cast<int>(date.year());
      // The year goes high byte first: 9 May 2024 becomes 07 E8 05 09.
      bytes += {static_cast<char>(year >> 8), static_cast<char>(year & 0xFF),
                static_cast<char>(static_cast<unsigned>(date.month())),
                static_cast<char>(static_cast<unsigned>(date.day()))};
    } else {
      bytes += std::string(4, '\0');
    }
    bytes += std::string("\x00\x80\x3E\x9B\x2C\x4A\xDA\x01", 8);  // creation time
    bytes += std::string(8, '\0');
    const auto size = static_cast<std::uint32_t>(data.size());
    // The size goes low byte first, unlike the year: 16 becomes 10 00 00 00.
    for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((size >> shift) & 0xFF);
    return bytes + data;
  }

  static std::string hex(const std::string& bytes) {
    std::string text;
    // The byte must be unsigned: a negative char would be widened with its sign, and %02X would
    // print more than two digits for values from 80 up.
    for (unsigned char byte : bytes) {
      char digits[3];
      std::snprintf(digits, sizeof digits, "%02X", byte);
      text += digits;
    }
    return text;
  }
};

Json attendee(const char* name, const char* email, int type) {
  return {{"email", email}, {"name", name}, {"type", type}};
}

// Collects the sample accounts, calendars and appointments in three arrays that the add_ methods
// append to. Appointments name their calendar, and calendars their account, by id, so those texts
// must match. Each sample event or series needs a seed of its own, since the seed is what tells
// their ids apart.
class SampleStore {
 public:
  // Today is read once, in the given zone, so a run that crosses midnight still dates its events
  // from one day.
  explicit SampleStore(const date::time_zone* zone)
      : zone_(zone),
        today_(std::chrono::floor<date::days>(zone->to_local(std::chrono::system_clock::now()))) {}

  // Call it once per object; a second call would append every sample again.
  Json build() {
    add_accounts_and_calendars();
    add_work_events();
    add_team_events();
    add_home_events();
    return {{"store_generation", 1}, {"accounts", accounts_}, {"calendars", calendars_},
            {"appointments", appointments_}};
  }

 private:
  // `hours` past midnight, `days` from today, in the machine's zone.
  date::sys_seconds at(int days, std::chrono::minutes time) const {
    // Days are added to the local date before the conversion, so 10:00 stays 10:00 across a clock
    // change. choose::earliest settles a time that occurs twice or is skipped on such a day, where
    // to_sys would otherwise throw.
    return std::chrono::floor<std::chrono::seconds>(
        zone_->to_sys(today_ + date::days(days) + time, date::choose::earliest));
  }

  date::year_month_day date_of(int days) const { return date::year_month_day(today_ + date::days(days)); }

  // The defaults that callers then override by key. Series pass an empty id, which occurrence()
  // replaces. The length is added to the converted start, so it is elapsed time and not a
  // difference of wall clocks.
  Json timed(const char* calendar, const std::string& goid, const std::string& subject, int day,
             std::chrono::minutes start, std::chrono::minutes length) const {
    return {{"calendar", calendar},       {"global_object_id", goid},
            {"subject", subject},         {"location", ""},
            {"start", utc_text(at(day, start))}, {"end", utc_text(at(day, start) + length)},
            {"free_busy", 2},             {"reminder_set", true},
            {"reminder_ticks", 15 * kTicksPerMinute}};
  }

  // All-day appointments are kept at UTC midnight of their dates.
  Json all_day(const char* calendar, const std::string& goid, const std::string& subject, int day,
               int length_days) const {
    // The local date is taken over as a UTC date without zone conversion. The end is exclusive:
    // two days from 10 May run from 10 May 00:00Z to 12 May 00:00Z.
    const date::sys_days first{date_of(day)};
    return {{"calendar", calendar},
            {"global_object_id", goid},
            {"subject", subject},
            {"location", ""},
            {"start", utc_text(first)},
            {"end", utc_text(first + date::days(length_days))},
            {"all_day", true},
            {"free_busy", 0},
            {"reminder_set", false}};
  }

  // One instance of a series: its own global object id carries the original date.
  Json occurrence(Json appointment, int seed, date::sys_seconds original_start, bool changed) const {
    // Works on its own copy of the appointment and overwrites the id that timed() or all_day()
    // set. Each call for one series must pass the same seed, which is what ties the instances
    // together.
    appointment["global_object_id"] =
        ids_.instance(seed, date::year_month_day(std::chrono::floor<date::days>(original_start)));
    appointment["repeat_item_type"] = changed ? 2 : 1;
    // Stays at the time the series gives, even when `start` was moved.
    appointment["original_start"] = utc_text(original_start);
    return appointment;
  }

  void add_accounts_and_calendars() {
    // The cached range reaches from 180 days back to 400 days ahead and contains every sample: the
    // earliest are about three months back and the latest about six months ahead. Longer series
    // need a wider range.
    const std::string cache_start = utc_text(date::sys_days(date_of(-180)));
    const std::string cache_end = utc_text(date::sys_days(date_of(400)));
    const auto account = [&](const char* id, const char* address) {
      accounts_.push_back({{"id", id},
                           {"email_address", address},
                           {"calendars_initial_sync_done", true},
                           {"errors", Json::array()},
                           {"cache_start", cache_start},
                           {"cache_end", cache_end}});
    };
    account("acc-work", "Ana.Lee@Contoso.example");
    account("acc-home", "ana.lee@fabrikam.example");
    account("acc-local", "on-this-mac@hxlocal.invalid");  // New Outlook's own local account

    // `owner` is the id of one of the accounts added above.
    const auto calendar = [&](const char* id, const char* owner, const char* server_id, const char* name) {
      calendars_.push_back({{"object_id", id},
                            {"account", owner},
                            {"server_id", server_id},
                            {"display_name", name},
                            {"view_state", 1},
                            {"can_read", 1}});
    };
    calendar("cal-work", "acc-work", "a1b2c3d4e5f60718293a4b5c6d7e8f90", "Calendar");
    calendar("cal-team", "acc-work", "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "Team Planning");
    calendar("cal-home", "acc-home", "5566778899aabbccddeeff0011223344", "Calendar");
    // Calendars New Outlook lists that are never offered: a local one and a subscribed one
    // without a server id. Neither holds appointments, since one inside a window stops a read.
    calendar("cal-local", "acc-local", "77777777777777777777777777777777", "Calendar");
    calendar("cal-holidays", "acc-home", "", "Holidays");
  }

  void add_work_events() {
    Json kickoff = timed("cal-work", ids_.single(1), "Project kickoff", 1, 10h, 60min);
    kickoff["location"] = "Room 4.12";
    kickoff["attendees_preview"] = {attendee("Sam Park", "sam.park@contoso.example", 0),
                                    attendee("Kim Ito", "kim.ito@contoso.example", 1)};
    appointments_.push_back(kickoff);

    // Outlook previews two of five attendees; the body holds them all.
    Json review = timed("cal-work", ids_.single(2), "Design review", 2, 14h, 90min);
    review["attendees_preview"] = {attendee("Sam Park", "sam.park@contoso.example", 0),
                                   attendee("Lena Ruiz", "lena.ruiz@contoso.example", 0)};
    // Written by hand; keep it equal to the number of attendees in the body below.
    review["attendees_count"] = 5;
    review["body"] = {{"attendees",
                       {attendee("Sam Park", "sam.park@contoso.example", 0),
                        attendee("Lena Ruiz", "lena.ruiz@contoso.example", 0),
                        attendee("Kim Ito", "kim.ito@contoso.example", 1),
                        attendee("Omar Haddad", "omar.haddad@fabrikam.example", 0),
                        attendee("Zoë Martin", "zoe.martin@contoso.example", 1)}}};
    appointments_.push_back(review);

    appointments_.push_back(all_day("cal-work", ids_.single(3), "Company offsite", 5, 2));

    Json cancelled = timed("cal-work", ids_.single(4), "Vendor call", 2, 13h, 30min);
    cancelled["subject"] = "Canceled: Vendor call";
    cancelled["cancelled"] = true;
    appointments_.push_back(cancelled);

    Json focus = timed("cal-work", ids_.single(5), "Focus time", 0, 13h, 120min);
    focus["free_busy"] = 0;
    focus["reminder_set"] = false;
    appointments_.push_back(focus);

    // The one sample whose id is built from a UID text instead of a seed.
    Json webinar = timed("cal-work", ids_.external("partner-webinar-2731@events.example"),
                         "Partner webinar", 6, 17h, 60min);
    webinar["location"] = "https://events.example/webinar";
    appointments_.push_back(webinar);

    add_daily_standup();
    add_weekly_one_on_one();
    add_monthly_report();
  }

  // Daily, with one occurrence moved and one cancelled. Neither this series nor the weekly one
  // has an instance 7 days back, where the default window starts: a test that syncs twice at that
  // time of day would see it leave the window in between.
  void add_daily_standup() {
    // The series seeds 10, 11, 12, 21 and 31 must stay clear of each other and of the single
    // events' seeds, in the other calendars too.
    constexpr int kSeed = 10;
    for (int day = -6; day <= 30; ++day) {
      // Taken before any change, so the moved occurrence still reports 9:15 as its original start.
      const date::sys_seconds original = at(day, 9h + 15min);
      Json standup = timed("cal-work", "", "Daily standup", day, 9h + 15min, 15min);
      standup["location"] = "Teams";
      bool changed = false;
      if (day == 2) {
        // Builds the occurrence anew, which also resets the location to empty; it starts at 10:00
        // instead of 9:15.
        standup = timed("cal-work", "", "Daily standup (moved)", day, 10h, 15min);
        changed = true;
      } else if (day == 4) {
        standup["subject"] = "Canceled: Daily standup";
        standup["cancelled"] = true;
        changed = true;
      }
      appointments_.push_back(occurrence(standup, kSeed, original, changed));
    }
  }

  // Weekly, with one occurrence given another subject and room.
  void add_weekly_one_on_one() {
    constexpr int kSeed = 11;
    for (int week = -8; week <= 12; ++week) {
      // The + 1 puts the meetings on days such as -13, -6, 1 and 8 and so keeps them off day -7,
      // as described for the standup above.
      const int day = week * 7 + 1;
      const date::sys_seconds original = at(day, 16h);
      Json meeting = timed("cal-work", "", "1:1 with Sam", day, 16h, 30min);
      meeting["attendees_preview"] = {attendee("Sam Park", "sam.park@contoso.example", 0)};
      // The changed occurrence is the one 8 days from today; its time stays the same.
      const bool changed = week == 1;
      if (changed) {
        meeting["subject"] = "1:1 with Sam — agenda review";
        meeting["location"] = "Café Zürich";
      }
      appointments_.push_back(occurrence(meeting, kSeed, original, changed));
    }
  }

  // Monthly on today's day of the month (at most the 28th, so every month has it).
  void add_monthly_report() {
    constexpr int kSeed = 12;
    const date::year_month_day today(today_);
    const unsigned day_of_month = std::min(static_cast<unsigned>(today.day()), 28u);
    for (int month = -3; month <= 6; ++month) {
      // Adding months carries into the year and leaves the day alone, which is valid because the
      // day is at most 28.
      const date::year_month_day date =
          date::year_month_day(today.year() / today.month() / date::day(day_of_month)) + date::months(month);
      // Turns the date back into the day offset that timed() and at() take. On 31 March the report
      // of month 0 falls on the 28th, offset -3, and the next one on 28 April, offset 28.
      const int offset = static_cast<int>((date::local_days(date) - today_).count());
      appointments_.push_back(occurrence(timed("cal-work", "", "Monthly report", offset, 11h, 60min),
                                         kSeed, at(offset, 11h), false));
    }
  }

  void add_team_events() {
    appointments_.push_back(all_day("cal-team", ids_.single(20), "Release day", 9, 1));
    constexpr int kSeed = 21;
    // Every second week: days -27, -13, 1, 15, 29, 43 and 57.
    for (int week = -4; week <= 8; week += 2) {
      const int day = week * 7 + 1;
      appointments_.push_back(occurrence(timed("cal-team", "", "Sprint planning", day, 10h, 120min),
                                         kSeed, at(day, 10h), false));
    }
  }

  void add_home_events() {
    Json doctor = timed("cal-home", ids_.single(30), "Doctor appointment", 3, 8h + 30min, 60min);
    doctor["sensitivity"] = 2;
    doctor["location"] = "Praxis Dr. Weiß";
    appointments_.push_back(doctor);

    // A weekly all-day series.
    constexpr int kSeed = 31;
    for (int week = -4; week <= 12; ++week) {
      const int day = week * 7 + 3;
      Json pickup = all_day("cal-home", "", "Recycling pickup", day, 1);
      // The original start is the UTC midnight that all_day() writes as the start; at() would give
      // local midnight, which is a different instant outside UTC.
      appointments_.push_back(occurrence(pickup, kSeed, date::sys_days(date_of(day)), false));
    }
  }

  // Not owned; the zone has to outlive this object.
  const date::time_zone* zone_;
  date::local_days today_;
  GlobalObjectIds ids_;
  // Explicit arrays, so that a list nobody fills is written as [] and not as null.
  Json accounts_ = Json::array();
  Json calendars_ = Json::array();
  Json appointments_ = Json::array();
};

// ---------------------------------------------------------------------------------------------
// The simulated home

void install_outlook(const fs::path& home) {
  // Creates the framework folder first because copy_file does not create folders.
  const fs::path framework = home / kApplication / "Contents/Frameworks/HxCore.framework";
  fs::create_directories(framework);
  // The framework file is looked up beside the executable's own folder, in ../frameworks, and a
  // missing one throws. Overwriting lets the tool run again on the same home.
  fs::copy_file(own_folder().parent_path() / "frameworks/HxCore.framework/HxCore", framework / "HxCore",
                fs::copy_options::overwrite_existing);
  write_json(framework / "Resources/HxSimSettings.json",
             {{"initializer_result", 0},
              {"initializer_selectors", 1},
              {"create_migration_marker", false},
              {"refuse_service_objects", true}});
  write_json(home / kProfile / "HxStore.hxd", SampleStore(date::current_zone()).build());
}

// Classic Outlook's calendars (sim/macsim), dated from today in the machine's zone.
Json classic_sample_calendars() {
  const date::time_zone* zone = date::current_zone();
  // The date library's local days and the standard library's are separate types, so the day count
  // since the epoch carries today from one to the other.
  const auto today = std::chrono::floor<date::days>(zone->to_local(std::chrono::system_clock::now()));
  return macsim::to_json(
      macsim::sample_classic_outlook(std::chrono::local_days(today.time_since_epoch()), zone->name()));
}

// Writes the whole state anew, so nothing of an earlier state file survives.
void write_mac_state(const Options& options) {
  Json processes = Json::array();
  // --not-installed wins over the default of running: an Outlook that is not installed has no
  // process entry.
  if (options.installed && options.running) {
    processes.push_back({{"name", macsim::kOutlookProcessName}, {"pid", macsim::kOutlookPid}});
  }
  Json preferences = Json::object();
  preferences["RunningNewOutlook"] = options.new_outlook;
  preferences["IsRunningNewOutlook"] = options.new_outlook;
  Json state = Json::object();
  state["processes"] = processes;
  // The preferences are written even without an installed Outlook, while the classic calendars
  // below are left out then.
  state["defaults"]["com.microsoft.Outlook"] = preferences;
  if (options.installed) state["classic_outlook"] = classic_sample_calendars();
  write_json(macsim::state_file(options.home), state);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // A bad command line ends with status 2, and a failure while writing the home with status 1.
  if (!parse(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    fs::create_directories(options.home);
    if (options.installed) install_outlook(options.home);
    write_mac_state(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make-sim-home: %s\n", error.what());
    return 1;
  }
  return 0;
}
