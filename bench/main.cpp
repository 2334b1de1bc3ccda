// tavrin-bench: classic-Outlook jobs synced through the real backend against the fake Google
// service, every figure beside its baseline measured in the same run (the raw Outlook read, the
// same Google requests sent by a minimal client, that client's CPU, the CPU of parsing the read's
// rows, the floor of Google's quota window), as ratios that hold on a shared machine where
// absolute times do not; and what the reads ask of Outlook, in Apple events and in Outlook's time
// when each Apple event costs what it costs on a Mac. Exits 1 when a target is missed, 2 when the
// run itself fails.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "api_latency.h"
#include "bench_calendar.h"
#include "bench_world.h"
#include "minimal_writes.h"
#include "outlook_work.h"
#include "raw_baselines.h"
#include "request_pacer.h"
#include "support/fake_google_sign_in.h"

namespace tavrin::bench {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The backend keeps the rows it read by Outlook calendar, so a job's first read of a calendar
// already read would fetch none: each first sync reads the large calendar under an id of its own.
std::int64_t large_calendar(int round) { return 1 + round; }
// Twice the large one, for the growth of memory.
constexpr std::int64_t DOUBLE_CALENDAR = 100;
constexpr int SLOW_GOOGLE_DELAY_MS = 100;
// Google's quota window, scaled down from a minute so that a sync spans several windows and still
// takes seconds; the quota itself is scaled with the events (quota_per_window).
constexpr std::chrono::milliseconds QUOTA_WINDOW = 2s;
constexpr int UNCHANGED_ROUNDS = 7;
constexpr int MEMORY_SYNCS = 50;
// What a Mac's Outlook may take to answer one Apple event, at the low end.
constexpr int APPLE_EVENT_MS = 2;
constexpr int EDITED_EVENTS = 10;
// Fewer events than a series has occurrences in the window could not be made exactly.
constexpr int MIN_EVENTS = 100;
// The backend's CPU as a multiple of the CPU of parsing the event rows of the raw read, measured
// in the same run: CPU time in microseconds is bound to the machine, this ratio much less. The
// targets were 100 us per event for a first sync and 15 us for an unchanged re-sync where the
// parse took 1.57 us per event (the median of ten parses of 2000 events' rows).
constexpr double FIRST_SYNC_CPU_PER_PARSE = 64;
constexpr double UNCHANGED_CPU_PER_PARSE = 9.5;

struct Options {
  int events = 2000;
  int memory_syncs = MEMORY_SYNCS;
  int requests = 300;
  bool check_targets = true;
  bool api_only = false;
};

const char* const USAGE =
    "usage: tavrin-bench [--events N] [--requests N] [--quick] [--api-only]\n"
    "  --events: at least 100 (2000); --requests: each API client's requests (300)\n"
    "  --quick: 100 events, a few rounds and requests, targets reported but not enforced\n"
    "  --api-only: the API's figures alone, after one first sync\n";

bool read_count(std::string_view text, int& count) {
  try {
    count = std::stoi(std::string(text));
    return count > 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int index = 1; index < argc; ++index) {
    const std::string_view option = argv[index];
    if (option == "--quick") {
      options = {MIN_EVENTS, 3, 20, false, options.api_only};
      continue;
    }
    if (option == "--api-only") {
      options.api_only = true;
      continue;
    }
    int* target = option == "--events"     ? &options.events
                  : option == "--requests" ? &options.requests
                                           : nullptr;
    if (!target || ++index == argc || !read_count(argv[index], *target)) return false;
  }
  return options.events >= MIN_EVENTS;
}

// Figures, one line each with its target; remembers whether every target was met.
class Report {
 public:
  void at_most(const std::string& figure, double value, double target, const char* unit,
               const std::string& beside = {}) {
    // The figure as printed is what meets the target or not: CPU times come in clock ticks, and a
    // figure of exactly the target must not miss it by a floating-point remainder.
    const bool met = std::round(value * 1000) <= std::round(target * 1000);
    std::printf("%-58s %10.3f %-3s (target <= %g)%s%s\n", figure.c_str(), value, unit, target,
                beside.empty() ? "" : "  ", beside.c_str());
    if (!met) {
      std::printf("  ^ missed\n");
      all_met_ = false;
    }
    std::fflush(stdout);  // a long run shows its figures as they come
  }
  void note(const std::string& text) const { std::printf("  %s\n", text.c_str()); }
  bool all_met() const { return all_met_; }

 private:
  bool all_met_ = true;
};

using Seconds = std::chrono::duration<double>;

template <typename Value>
Value median(std::vector<Value> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double megabytes(long kib) { return static_cast<double>(kib) / 1024.0; }

void expect(bool condition, const std::string& what, const json& detail) {
  if (!condition) throw std::runtime_error(what + ": " + detail.dump());
}

// One sync through the API: its result, its time and the backend's CPU.
struct Measured {
  json result;
  Seconds time{0};
  Seconds cpu{0};
};

Measured measured_sync(const BenchWorld& world, const std::string& job_id) {
  const double cpu_before = world.backend_cpu_seconds();
  const auto started = Clock::now();
  json result = world.run_sync(job_id);
  return {std::move(result), Clock::now() - started,
          Seconds(world.backend_cpu_seconds() - cpu_before)};
}

bool is_calendar_request(const json& request) {
  return request.at("path").get<std::string>().starts_with("/calendar/v3/");
}

bool is_write(const json& request) { return request.at("method") != "GET"; }

bool is_quota_refusal(const json& request) {
  const json& status = request.at("status");
  return status == 429 || status == 403;
}

std::size_t count_requests(const json& log, const std::function<bool(const json&)>& which) {
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), which));
}

// The calendars of Outlook that the rounds read.
struct BenchEvents {
  std::vector<json> large;
  std::vector<json> twice;
};

struct FirstSyncRound {
  std::string job_id;
  Measured sync;
  std::size_t calendar_requests;
  Seconds raw_read;
  Seconds row_parse_cpu;
  RawWrites raw_writes;
};

// A new job's first sync of a calendar Outlook holds alone into an empty Google calendar, then the
// same requests sent raw by the minimal client into another empty calendar, with as many in
// flight, and the raw read of the same Outlook calendar.
FirstSyncRound first_sync_round(const BenchWorld& world, const std::vector<json>& events,
                                int round, const std::string& access_token) {
  const std::int64_t calendar = large_calendar(round);
  const std::string copies = copies_calendar(round);
  world.put_in_outlook({{calendar, events}});
  const std::string job_id = world.create_job(calendar, copies);
  world.google().admin("DELETE", "/_sim/requests");
  Measured sync = measured_sync(world, job_id);
  const json created = sync.result.at("created");
  expect(sync.result.at("errors").empty() && created > 0, "the first sync did not copy the calendar",
         sync.result);
  const json log = world.google().requests();
  const std::vector<InsertRequest> requests = logged_inserts(log, copies);
  expect(created == insert_count(requests), "the inserts seen by the fake differ",
         json{{"inserts", insert_count(requests)}, {"created", created}});
  world.google().admin("DELETE", "/_sim/requests");
  const RawWrites writes = time_raw_inserts(world.google().base_url(), access_token,
                                            raw_calendar(round), requests,
                                            PacerSettings{}.max_in_flight);
  RawOutlookReader reader(world.home());
  const Seconds read = reader.read(calendar, DAYS_BACK, DAYS_AHEAD);
  return {job_id,       std::move(sync), count_requests(log, is_calendar_request),
          read,         reader.row_parse_cpu(), writes};
}

std::string us_text(double us) { return std::to_string(static_cast<int>(us)); }

double per_event_us(Seconds cpu, int events) { return cpu.count() * 1e6 / events; }

// The job whose first sync was measured last, with the calendar it reads, and the yardstick of
// the backend's CPU: the CPU of parsing that calendar's rows, per event.
struct FirstSyncs {
  std::string job_id;
  std::int64_t calendar;
  double parse_us;
};

// Figures 1 and 4: the first sync at full speed, its CPU and its requests.
FirstSyncs first_syncs(const BenchWorld& world, const Options& options,
                       const std::vector<json>& events, const std::string& access_token,
                       long idle_kib, Report& report) {
  std::vector<double> ratios;
  std::vector<Seconds> backend_cpu;
  std::vector<Seconds> client_cpu;
  std::vector<Seconds> parse_cpu;
  std::vector<FirstSyncRound> rounds;
  for (int round = 0; round < FIRST_SYNC_ROUNDS; ++round) {
    rounds.push_back(first_sync_round(world, events, round, access_token));
    const FirstSyncRound& done = rounds.back();
    ratios.push_back(done.sync.time / (done.raw_read + done.raw_writes.time));
    backend_cpu.push_back(done.sync.cpu);
    client_cpu.push_back(done.raw_writes.cpu);
    parse_cpu.push_back(done.row_parse_cpu);
    if (round == 0) {
      report.at_most("memory: peak of the first sync above idle", megabytes(
                         world.backend_peak_kib() - idle_kib), 8, "MB");
    }
  }
  const FirstSyncRound& first = rounds.front();
  const double cpu_per_event = per_event_us(median(backend_cpu), options.events);
  const double client_per_event = per_event_us(median(client_cpu), options.events);
  const double parse_us = per_event_us(median(parse_cpu), options.events);
  report.at_most("first sync / (raw read + raw writes), at 0 ms", median(ratios), 1.15, "",
                 "sync " + std::to_string(first.sync.time.count()) + " s, read " +
                     std::to_string(first.raw_read.count()) + " s, writes " +
                     std::to_string(first.raw_writes.time.count()) + " s");
  report.at_most("first sync: backend CPU per created event / row parse CPU",
                 cpu_per_event / parse_us, FIRST_SYNC_CPU_PER_PARSE, "",
                 us_text(cpu_per_event) + " us, parse " + us_text(parse_us) + " us");
  report.at_most("first sync: backend CPU / minimal client's CPU", cpu_per_event / client_per_event,
                 1.7, "", "client " + us_text(client_per_event) + " us");
  report.at_most("first sync: Google requests per created event",
                 static_cast<double>(first.calendar_requests) / options.events, 1.0, "");
  return {rounds.back().job_id, large_calendar(FIRST_SYNC_ROUNDS - 1), parse_us};
}

// Figures 5 and 4: a re-sync with nothing changed, beside the raw read; it writes nothing.
void unchanged_syncs(const BenchWorld& world, const Options& options, const FirstSyncs& synced,
                     Report& report) {
  const std::string& job_id = synced.job_id;
  // The backend keeps the rows it read: the raw read too, from a first read not timed.
  RawOutlookReader reader(world.home());
  reader.read(synced.calendar, DAYS_BACK, DAYS_AHEAD);
  std::vector<double> ratios;
  std::vector<Seconds> cpu;
  std::size_t writes = 0;
  for (int round = 0; round < UNCHANGED_ROUNDS; ++round) {
    world.google().admin("DELETE", "/_sim/requests");
    const Measured sync = measured_sync(world, job_id);
    expect(sync.result.at("errors").empty() && sync.result.at("skipped") == options.events,
           "a sync with nothing changed did something", sync.result);
    writes += count_requests(world.google().requests(), is_write);
    ratios.push_back(sync.time / reader.read(synced.calendar, DAYS_BACK, DAYS_AHEAD));
    cpu.push_back(sync.cpu);
  }
  report.at_most("unchanged re-sync / raw read", median(ratios), 1.15, "");
  const double cpu_per_event = per_event_us(median(cpu), options.events);
  report.at_most("unchanged re-sync: backend CPU per event / row parse CPU",
                 cpu_per_event / synced.parse_us, UNCHANGED_CPU_PER_PARSE, "",
                 us_text(cpu_per_event) + " us, parse " + us_text(synced.parse_us) + " us");
  report.at_most("unchanged re-sync: Google writes", static_cast<double>(writes), 0, "");
}

// Figure 2: the first sync when every Google request takes 100 ms. The delay is Google's time
// for each call, also inside a batch request, whose calls the fake carries out one after another
// (its envelope, /batch/calendar/v3, takes none of its own): the backend's requests and the
// minimal client's, being the same, cost the same.
void slow_google_sync(const BenchWorld& world, const std::vector<json>& events,
                      const std::string& access_token, Report& report) {
  world.google().admin("POST", "/_sim/faults",
                       {{"path_contains", "/calendar/v3/"},
                        {"delay_ms", SLOW_GOOGLE_DELAY_MS},
                        {"count", 1'000'000}});
  const FirstSyncRound round = first_sync_round(world, events, FIRST_SYNC_ROUNDS, access_token);
  world.google().admin("DELETE", "/_sim/faults");
  report.at_most("first sync / (raw read + raw writes), at 100 ms a request",
                 round.sync.time / (round.raw_read + round.raw_writes.time), 1.005, "");
}

// Figure 6: memory over many syncs, and its growth with twice the events.
void memory_figures(const BenchWorld& world, const Options& options, const BenchEvents& events,
                    const FirstSyncs& synced, long after_first_kib, Report& report) {
  const OutlookCalendars synced_calendar{{synced.calendar, events.large}};
  world.put_in_outlook(synced_calendar);
  for (int sync = 0; sync < options.memory_syncs; ++sync) world.run_sync(synced.job_id);
  report.at_most("memory: after " + std::to_string(options.memory_syncs) +
                     " more syncs, above the first",
                 megabytes(world.backend_rss_kib() - after_first_kib), 3, "MB");
  const long peak_before = world.backend_peak_kib();
  world.put_in_outlook({{DOUBLE_CALENDAR, events.twice}});
  world.run_sync(world.create_job(DOUBLE_CALENDAR, copies_calendar(FIRST_SYNC_ROUNDS + 1)));
  report.at_most("memory: peak at " + std::to_string(2 * options.events) + " events minus at " +
                     std::to_string(options.events),
                 megabytes(world.backend_peak_kib() - peak_before), 8, "MB");
  world.put_in_outlook(synced_calendar);
}

const std::vector<std::string> CHEAP_PATHS = {"/health", "/sync-pairs", "/logs", "/state"};

int cheap_requests_per_client(const Options& options) { return options.requests / 10 + 4; }

// Figure 7: the API under many clients.
void api_figures(const BenchWorld& world, const Options& options, const std::string& job_id,
                 Report& report) {
  const int port = world.api_port();
  const std::string& token = world.api_token();
  const LatencySummary polled = measure_latency(port, token, {"/sync-pairs"}, 20, options.requests);
  report.at_most("GET /sync-pairs, 20 clients: p95", polled.p95_ms, 5, "ms");
  const LatencySummary cheap =
      measure_latency(port, token, CHEAP_PATHS, 100, cheap_requests_per_client(options));
  report.at_most("cheap GETs, 100 clients: max", cheap.max_ms, 100, "ms");
  const std::string calendar = "/calendar/events?pair_id=" + job_id;
  const std::size_t rows = world.api("GET", calendar).at("events").size();
  const LatencySummary alone = measure_latency(port, token, {calendar}, 1, 20);
  report.at_most("GET /calendar/events (" + std::to_string(rows) + " rows), 1 client: p50",
                 alone.p50_ms, 20, "ms");
  const LatencySummary crowded = measure_latency(port, token, {calendar}, 100, 3);
  report.at_most("GET /calendar/events, 100 clients: p99", crowded.p99_ms, 1000, "ms");
  report.at_most("memory after the API's load", megabytes(world.backend_rss_kib()), 50, "MB");
  expect(polled.failures + cheap.failures + alone.failures + crowded.failures == 0,
         "API requests failed under load", json(nullptr));
}

// Google's 600 a window at 2000 events: every sync spans four windows.
int quota_per_window(int events) { return std::max(1, events * 3 / 10); }

// Figure 3: a first sync under Google's quota, paced by the backend, beside the floor that the
// quota's window sets: the requests of the first window at once, then another window's for each
// window that passes, after the read. Google's latency has a round of its own (figure 2): here the
// window alone sets the pace.
void quota_sync(const Options& options, const std::vector<json>& events, Report& report) {
  const int quota = quota_per_window(options.events);
  const std::int64_t calendar = large_calendar(0);
  BenchWorld world({{calendar, events}}, {.quota = quota, .quota_window = QUOTA_WINDOW});
  const std::string job_id = world.create_job(calendar, copies_calendar(0));
  world.google().admin("DELETE", "/_sim/requests");
  const Measured sync = measured_sync(world, job_id);
  const json log = world.google().requests();
  const auto requests = static_cast<int>(count_requests(log, is_calendar_request));
  const int windows = (requests + quota - 1) / quota;
  const Seconds floor = RawOutlookReader(world.home()).read(calendar, DAYS_BACK, DAYS_AHEAD) +
                        (windows - 1) * Seconds(QUOTA_WINDOW);
  report.at_most("first sync under the quota / quota floor", sync.time / floor, 1.1, "",
                 std::to_string(requests) + " requests, " + std::to_string(quota) + " per " +
                     std::to_string(QUOTA_WINDOW.count()) + " ms window");
  report.at_most("first sync under the quota: requests over the quota",
                 static_cast<double>(count_requests(log, is_quota_refusal)), 0, "");
  report.at_most("first sync under the quota: failed events",
                 static_cast<double>(sync.result.at("errors").size()), 0, "");
}

// Figures 8 to 12: what the reads ask of Outlook when each Apple event costs APPLE_EVENT_MS: a
// job's first, an unchanged re-sync, one after a few edits, and a scheduler round of many jobs on
// the same calendar beside one job's run alone. The backend keeps the rows it read by calendar, so
// the new jobs of the round ask Outlook what an unchanged re-sync asks, each on its own or once
// for all.
void outlook_figures(const Options& options, const std::vector<json>& events, Report& report) {
  const std::int64_t calendar = large_calendar(0);
  BenchWorld world({{calendar, events}}, {.apple_event_ms = APPLE_EVENT_MS});
  const auto event_count = std::to_string(options.events);
  const std::string job_id = world.create_job(calendar, copies_calendar(0));
  const OutlookWorkMeter first_meter(world.home());
  world.run_sync(job_id);
  const OutlookWork first = first_meter.spent();
  report.at_most("Apple events: first read of " + event_count + " events",
                 static_cast<double>(first.apple_events), 400, "");

  std::vector<Seconds> unchanged_times;
  std::vector<Seconds> unchanged_outlook_times;
  std::int64_t unchanged_apple_events = 0;
  for (int round = 0; round < UNCHANGED_ROUNDS; ++round) {
    const OutlookWorkMeter meter(world.home());
    unchanged_times.push_back(measured_sync(world, job_id).time);
    const OutlookWork work = meter.spent();
    unchanged_outlook_times.push_back(work.time);
    unchanged_apple_events = work.apple_events;
  }
  report.at_most("Apple events: unchanged re-sync", static_cast<double>(unchanged_apple_events),
                 40, "");
  report.at_most("unchanged re-sync of " + event_count + " events at " +
                     std::to_string(APPLE_EVENT_MS) + " ms an Apple event",
                 median(unchanged_times).count(), 0.5, "s");

  const auto now = date::floor<std::chrono::seconds>(
      date::current_zone()->to_local(std::chrono::system_clock::now()));
  world.put_in_outlook({{calendar, with_edited_events(events, EDITED_EVENTS, now)}});
  const OutlookWorkMeter edited_meter(world.home());
  const json edited = world.run_sync(job_id);
  expect(edited.at("errors").empty() && edited.at("updated") == EDITED_EVENTS,
         "the re-sync after the edits did not update the edited events", edited);
  report.at_most("Apple events: re-sync with " + std::to_string(EDITED_EVENTS) + " events edited",
                 static_cast<double>(edited_meter.spent().apple_events), 80, "");

  std::vector<std::string> round_jobs;
  for (int job = 1; job <= ROUND_JOBS; ++job) {
    round_jobs.push_back(world.create_job(calendar, copies_calendar(job)));
  }
  const OutlookWorkMeter round_meter(world.home());
  world.make_due(round_jobs);
  world.wait_until_synced(round_jobs);
  const Seconds one_job = median(unchanged_outlook_times);
  report.at_most("Outlook time: " + std::to_string(ROUND_JOBS) + " jobs due in one round / one job",
                 round_meter.spent().time / one_job, 1.3, "",
                 "one job " + std::to_string(one_job.count()) + " s");
}

// Every figure, each world with the rounds that need it; the API under load last.
void all_figures(const BenchEvents& events, const Options& options, Report& report) {
  quota_sync(options, events.large, report);
  outlook_figures(options, events.large, report);
  {
    BenchWorld world({}, {});
    const long idle_kib = world.backend_rss_kib();
    report.at_most("memory: idle", megabytes(idle_kib), 20, "MB");
    const std::string access_token = test::sign_in_at_fake(world.google(), ACCOUNT).token;
    const FirstSyncs synced = first_syncs(world, options, events.large, access_token, idle_kib,
                                          report);
    const long after_first_kib = world.backend_rss_kib();
    unchanged_syncs(world, options, synced, report);
    slow_google_sync(world, events.large, access_token, report);
    memory_figures(world, options, events, synced, after_first_kib, report);
    api_figures(world, options, synced.job_id, report);
  }
}

// The API's figures for working on them: the jobs of a whole run, of which only the one whose
// calendar they read is synced.
void api_alone(const BenchEvents& events, const Options& options, Report& report) {
  const std::int64_t calendar = large_calendar(0);
  BenchWorld world({{calendar, events.large}}, {});
  test::sign_in_at_fake(world.google(), ACCOUNT);
  const std::string job_id = world.create_job(calendar, copies_calendar(0));
  world.run_sync(job_id);
  for (int job = 1; job < FIRST_SYNC_ROUNDS + 2; ++job) {
    world.create_job(calendar, copies_calendar(job));
  }
  api_figures(world, options, job_id, report);
  // Which of the cheap paths makes their common maximum.
  for (const std::string& path : CHEAP_PATHS) {
    const LatencySummary alone = measure_latency(world.api_port(), world.api_token(), {path}, 100,
                                                 cheap_requests_per_client(options));
    report.note(path + " alone, 100 clients: p99 " + std::to_string(alone.p99_ms) + " ms, max " +
                std::to_string(alone.max_ms) + " ms");
  }
}

int run(const Options& options) {
  const auto now = date::floor<std::chrono::seconds>(
      date::current_zone()->to_local(std::chrono::system_clock::now()));
  const BenchEvents events{bench_calendar_events(options.events, now),
                           bench_calendar_events(2 * options.events, now)};
  Report report;
  std::printf("events in the window: %d\n", options.events);
  if (options.api_only) {
    api_alone(events, options, report);
  } else {
    all_figures(events, options, report);
  }
  std::printf(report.all_met() ? "all targets met\n" : "a target was missed\n");
  return report.all_met() || !options.check_targets ? 0 : 1;
}

}  // namespace
}  // namespace tavrin::bench

int main(int argc, char** argv) {
  tavrin::bench::Options options;
  if (!tavrin::bench::parse_options(argc, argv, options)) {
    std::fputs(tavrin::bench::USAGE, stderr);
    return 2;
  }
  try {
    return tavrin::bench::run(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tavrin-bench: %s\n", error.what());
    return 2;
  }
}
