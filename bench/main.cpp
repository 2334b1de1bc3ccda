// tavrin-bench: classic-Outlook jobs synced through the real backend against the fake Google
// service, every figure beside its baseline measured in the same run (the raw Outlook read, the
// same Google writes sent by a minimal client, that client's CPU, Google's quota), as ratios that
// hold on a shared machine where absolute times do not. Exits 1 when a target is missed, 2 when
// the run itself fails.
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
#include "raw_baselines.h"
#include "support/fake_google_sign_in.h"

namespace tavrin::bench {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The calendars of Outlook: the large one, a few hundred events for the round at 100 ms per
// request, and twice the large one for the growth of memory.
constexpr std::int64_t LARGE_CALENDAR = 1;
constexpr std::int64_t SLOW_GOOGLE_CALENDAR = 2;
constexpr std::int64_t DOUBLE_CALENDAR = 3;
constexpr int SLOW_GOOGLE_EVENTS = 300;
constexpr int SLOW_GOOGLE_DELAY_MS = 100;
// The quota's round, scaled from Google's 600 a minute at 250 ms per request to be short.
constexpr int QUOTA_PER_MINUTE = 6000;
constexpr int QUOTA_DELAY_MS = 25;
constexpr int UNCHANGED_ROUNDS = 7;
constexpr int MEMORY_SYNCS = 50;
// Fewer events than a series has occurrences in the window could not be made exactly.
constexpr int MIN_EVENTS = 100;

struct Options {
  int events = 2000;
  int memory_syncs = MEMORY_SYNCS;
  int slow_google_events = SLOW_GOOGLE_EVENTS;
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
      options = {MIN_EVENTS, 3, MIN_EVENTS, 20, false, options.api_only};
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

// The bodies of the inserts a sync sent to `calendar_id`, as the fake Google service received them.
std::vector<std::string> inserted_bodies(const json& log, const std::string& calendar_id) {
  const std::string events_path = "/calendar/v3/calendars/" + calendar_id + "/events";
  std::vector<std::string> bodies;
  for (const json& request : log) {
    if (request.at("method") == "POST" && request.at("path") == events_path) {
      bodies.push_back(request.at("body").dump());
    }
  }
  return bodies;
}

struct FirstSyncRound {
  std::string job_id;
  Measured sync;
  std::size_t calendar_requests;
  Seconds raw_read;
  RawWrites raw_writes;
};

// A new job's first sync into an empty calendar, then the same inserts sent raw by the minimal
// client into another empty calendar, and the raw read of the same Outlook calendar.
FirstSyncRound first_sync_round(const BenchWorld& world, std::int64_t outlook_calendar,
                                const std::string& copies, const std::string& raw, int events,
                                const std::string& access_token) {
  const std::string job_id = world.create_job(outlook_calendar, copies);
  world.google().admin("DELETE", "/_sim/requests");
  Measured sync = measured_sync(world, job_id);
  expect(sync.result.at("errors").empty() && sync.result.at("created") == events,
         "the first sync did not copy the calendar", sync.result);
  const json log = world.google().requests();
  const std::vector<std::string> bodies = inserted_bodies(log, copies);
  expect(static_cast<int>(bodies.size()) == events, "the inserts seen by the fake differ",
         json{{"inserts", bodies.size()}, {"created", events}});
  world.google().admin("DELETE", "/_sim/requests");
  const RawWrites writes = time_raw_inserts(world.google().base_url(), access_token, raw, bodies);
  const Seconds read = time_raw_outlook_read(world.home(), outlook_calendar, DAYS_BACK, DAYS_AHEAD);
  return {job_id, std::move(sync), count_requests(log, is_calendar_request), read, writes};
}

std::string per_event_us(Seconds cpu, int events) {
  return std::to_string(static_cast<int>(cpu.count() * 1e6 / events));
}

// Figures 1 and 4: the first sync at full speed, its CPU and its requests.
std::string first_syncs(const BenchWorld& world, const Options& options,
                        const std::string& access_token, long idle_kib, Report& report) {
  std::vector<double> ratios;
  std::vector<Seconds> backend_cpu;
  std::vector<Seconds> client_cpu;
  std::vector<FirstSyncRound> rounds;
  for (int round = 0; round < FIRST_SYNC_ROUNDS; ++round) {
    rounds.push_back(first_sync_round(world, LARGE_CALENDAR, copies_calendar(round),
                                      raw_calendar(round), options.events, access_token));
    const FirstSyncRound& done = rounds.back();
    ratios.push_back(done.sync.time / (done.raw_read + done.raw_writes.time));
    backend_cpu.push_back(done.sync.cpu);
    client_cpu.push_back(done.raw_writes.cpu);
    if (round == 0) {
      report.at_most("memory: peak of the first sync above idle", megabytes(
                         world.backend_peak_kib() - idle_kib), 8, "MB");
    }
  }
  const FirstSyncRound& first = rounds.front();
  const double cpu_per_event = median(backend_cpu).count() * 1e6 / options.events;
  const double client_per_event = median(client_cpu).count() * 1e6 / options.events;
  report.at_most("first sync / (raw read + raw writes), at 0 ms", median(ratios), 1.15, "",
                 "sync " + std::to_string(first.sync.time.count()) + " s, read " +
                     std::to_string(first.raw_read.count()) + " s, writes " +
                     std::to_string(first.raw_writes.time.count()) + " s");
  report.at_most("first sync: backend CPU per created event", cpu_per_event, 100, "us");
  report.at_most("first sync: backend CPU / minimal client's CPU", cpu_per_event / client_per_event,
                 1.7, "", "client " + per_event_us(median(client_cpu), options.events) + " us");
  report.at_most("first sync: Google requests per created event",
                 static_cast<double>(first.calendar_requests) / options.events, 1.0, "");
  return first.job_id;
}

// Figures 5 and 4: a re-sync with nothing changed, beside the raw read; it writes nothing.
void unchanged_syncs(const BenchWorld& world, const Options& options, const std::string& job_id,
                     Report& report) {
  std::vector<double> ratios;
  std::vector<Seconds> cpu;
  std::size_t writes = 0;
  for (int round = 0; round < UNCHANGED_ROUNDS; ++round) {
    world.google().admin("DELETE", "/_sim/requests");
    const Measured sync = measured_sync(world, job_id);
    expect(sync.result.at("errors").empty() && sync.result.at("skipped") == options.events,
           "a sync with nothing changed did something", sync.result);
    writes += count_requests(world.google().requests(), is_write);
    const Seconds read =
        time_raw_outlook_read(world.home(), LARGE_CALENDAR, DAYS_BACK, DAYS_AHEAD);
    ratios.push_back(sync.time / read);
    cpu.push_back(sync.cpu);
  }
  report.at_most("unchanged re-sync / raw read", median(ratios), 1.15, "");
  report.at_most("unchanged re-sync: backend CPU per event",
                 median(cpu).count() * 1e6 / options.events, 15, "us");
  report.at_most("unchanged re-sync: Google writes", static_cast<double>(writes), 0, "");
}

// Figure 2: the first sync of a few hundred events when every Google request takes 100 ms.
void slow_google_sync(const BenchWorld& world, const Options& options,
                      const std::string& access_token, Report& report) {
  world.google().admin("POST", "/_sim/faults",
                       {{"path_contains", "/calendar/v3/"},
                        {"delay_ms", SLOW_GOOGLE_DELAY_MS},
                        {"count", 1'000'000}});
  const FirstSyncRound round =
      first_sync_round(world, SLOW_GOOGLE_CALENDAR, copies_calendar(FIRST_SYNC_ROUNDS),
                       raw_calendar(FIRST_SYNC_ROUNDS), options.slow_google_events, access_token);
  world.google().admin("DELETE", "/_sim/faults");
  report.at_most("first sync / (raw read + raw writes), at 100 ms a request",
                 round.sync.time / (round.raw_read + round.raw_writes.time), 1.005, "");
}

// Figure 6: memory over many syncs, and its growth with twice the events.
void memory_figures(const BenchWorld& world, const Options& options, const std::string& job_id,
                    long after_first_kib, Report& report) {
  for (int sync = 0; sync < options.memory_syncs; ++sync) world.run_sync(job_id);
  report.at_most("memory: after " + std::to_string(options.memory_syncs) +
                     " more syncs, above the first",
                 megabytes(world.backend_rss_kib() - after_first_kib), 3, "MB");
  const long peak_before = world.backend_peak_kib();
  world.run_sync(world.create_job(DOUBLE_CALENDAR, copies_calendar(FIRST_SYNC_ROUNDS + 1)));
  report.at_most("memory: peak at " + std::to_string(2 * options.events) + " events minus at " +
                     std::to_string(options.events),
                 megabytes(world.backend_peak_kib() - peak_before), 8, "MB");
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

// Figure 3: a first sync under Google's quota, paced by the backend, beside the quota's floor.
void quota_sync(const Options& options, const OutlookCalendars& calendars, Report& report) {
  BenchWorld world(calendars, {.backend_quota = QUOTA_PER_MINUTE, .google_quota = QUOTA_PER_MINUTE});
  world.google().admin("POST", "/_sim/faults",
                       {{"path_contains", "/calendar/v3/"},
                        {"delay_ms", QUOTA_DELAY_MS},
                        {"count", 1'000'000}});
  const std::string job_id = world.create_job(LARGE_CALENDAR, copies_calendar(0));
  world.google().admin("DELETE", "/_sim/requests");
  const Measured sync = measured_sync(world, job_id);
  const json log = world.google().requests();
  const Seconds floor(options.events * 60.0 / QUOTA_PER_MINUTE);
  report.at_most("first sync under the quota / quota floor", sync.time / floor, 1.1, "",
                 std::to_string(QUOTA_PER_MINUTE) + " a minute, " +
                     std::to_string(QUOTA_DELAY_MS) + " ms a request");
  report.at_most("first sync under the quota: requests over the quota",
                 static_cast<double>(count_requests(log, is_quota_refusal)), 0, "");
  report.at_most("first sync under the quota: failed events",
                 static_cast<double>(sync.result.at("errors").size()), 0, "");
}

// Every figure, each world with the rounds that need it.
void all_figures(const OutlookCalendars& calendars, const Options& options, Report& report) {
  {
    BenchWorld world(calendars, {});
    const long idle_kib = world.backend_rss_kib();
    report.at_most("memory: idle", megabytes(idle_kib), 20, "MB");
    const std::string access_token = test::sign_in_at_fake(world.google(), ACCOUNT).token;
    const std::string job_id = first_syncs(world, options, access_token, idle_kib, report);
    const long after_first_kib = world.backend_rss_kib();
    unchanged_syncs(world, options, job_id, report);
    slow_google_sync(world, options, access_token, report);
    memory_figures(world, options, job_id, after_first_kib, report);
    api_figures(world, options, job_id, report);
  }
  quota_sync(options, calendars, report);
}

// The API's figures for working on them: the jobs of a whole run, of which only the one whose
// calendar they read is synced.
void api_alone(const OutlookCalendars& calendars, const Options& options, Report& report) {
  BenchWorld world(calendars, {});
  test::sign_in_at_fake(world.google(), ACCOUNT);
  const std::string job_id = world.create_job(LARGE_CALENDAR, copies_calendar(0));
  world.run_sync(job_id);
  for (int job = 1; job < FIRST_SYNC_ROUNDS + 2; ++job) {
    world.create_job(LARGE_CALENDAR, copies_calendar(job));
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
  const OutlookCalendars calendars{
      {LARGE_CALENDAR, bench_calendar_events(options.events, now)},
      {SLOW_GOOGLE_CALENDAR, bench_calendar_events(options.slow_google_events, now)},
      {DOUBLE_CALENDAR, bench_calendar_events(2 * options.events, now)}};
  Report report;
  std::printf("events in the window: %d\n", options.events);
  if (options.api_only) {
    api_alone(calendars, options, report);
  } else {
    all_figures(calendars, options, report);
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
