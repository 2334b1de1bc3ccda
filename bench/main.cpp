// tavrin-bench: one classic-Outlook job synced through the real backend against the fake Google
// service, each figure next to the cost of the same work done without the backend, as ratios that
// hold on a shared machine where absolute times do not. Exits 1 when a target is missed, 2 when
// the run itself fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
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

constexpr double FIRST_SYNC_TARGET = 1.25;
constexpr double SECOND_SYNC_TARGET = 1.2;
constexpr double IDLE_MEMORY_TARGET_MB = 20;
// Figures are medians of a few rounds, each timed next to its baseline, to even out the noise of
// a shared machine.
constexpr int SECOND_SYNC_ROUNDS = 3;
// Fewer events than a series has occurrences in the window could not be made exactly.
constexpr int MIN_EVENTS = 100;

struct Options {
  int events = 2000;
  int clients = 20;
  int requests = 300;
  bool check_targets = true;
};

const char* const USAGE =
    "usage: tavrin-bench [--events N] [--clients N] [--requests N] [--quick]\n"
    "  --events: at least 100 (2000); --clients (20) and --requests (300 each): the API's load\n"
    "  --quick: 100 events and 30 requests per client, targets reported but not enforced\n";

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
      options = {100, 20, 30, false};
      continue;
    }
    int* target = option == "--events"     ? &options.events
                  : option == "--clients"  ? &options.clients
                  : option == "--requests" ? &options.requests
                                           : nullptr;
    if (!target || ++index == argc || !read_count(argv[index], *target)) return false;
  }
  return options.events >= MIN_EVENTS;
}

struct Timed {
  json result;
  Seconds time;
};

Timed timed_sync(const BenchWorld& world, const std::string& job_id) {
  const auto started = Clock::now();
  json result = world.run_sync(job_id);
  return {std::move(result), Clock::now() - started};
}

void expect(bool condition, const std::string& what, const json& result) {
  if (!condition) throw std::runtime_error(what + ": " + result.dump());
}

// The bodies of the inserts a sync sent to `calendar_id`, as the fake Google service received them.
std::vector<std::string> inserted_bodies(const BenchWorld& world, const std::string& calendar_id) {
  const std::string events_path = "/calendar/v3/calendars/" + calendar_id + "/events";
  std::vector<std::string> bodies;
  for (const json& request : world.google().requests()) {
    if (request.at("method") == "POST" && request.at("path") == events_path) {
      bodies.push_back(request.at("body").dump());
    }
  }
  return bodies;
}

Seconds median(std::vector<Seconds> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

double megabytes(long kib) { return static_cast<double>(kib) / 1024.0; }

// Prints "<figure>, <baseline>, ratio R (target <= T)" and tells whether the ratio is within it.
bool report_ratio(const char* figure, Seconds measured, const char* baseline, Seconds base,
                  double target) {
  const double ratio = measured / base;
  std::printf("%s: %.2f s, %s: %.2f s, ratio %.2f (target <= %.2f)\n", figure, measured.count(),
              baseline, base.count(), ratio, target);
  return ratio <= target;
}

struct FirstSyncRound {
  std::string job_id;
  Seconds sync;
  Seconds raw_writes;
};

// A new job's first sync into the round's copies calendar, then the same inserts sent raw into
// the round's raw calendar, both into a calendar that was empty.
FirstSyncRound first_sync_round(const BenchWorld& world, int round, int events,
                                const std::string& access_token) {
  const std::string job_id = world.create_job(copies_calendar(round));
  world.google().admin("DELETE", "/_sim/requests");
  const Timed first = timed_sync(world, job_id);
  expect(first.result.at("errors").empty() && first.result.at("created") == events,
         "the first sync did not copy the calendar", first.result);

  const std::vector<std::string> bodies = inserted_bodies(world, copies_calendar(round));
  expect(static_cast<int>(bodies.size()) == events, "the inserts seen by the fake differ",
         json{{"inserts", bodies.size()}, {"created", events}});
  world.google().admin("DELETE", "/_sim/requests");
  const Seconds raw_writes =
      time_raw_inserts(world.google().base_url(), access_token, raw_calendar(round), bodies);
  return {job_id, first.time, raw_writes};
}

int run(const Options& options) {
  const auto now = date::floor<std::chrono::seconds>(
      date::current_zone()->to_local(std::chrono::system_clock::now()));
  BenchWorld world(bench_calendar_events(options.events, now));
  const long idle_kib = world.backend_rss_kib();
  const int created = options.events;

  const std::string access_token = test::sign_in_at_fake(world.google(), ACCOUNT).token;
  std::vector<FirstSyncRound> rounds;
  long synced_kib = 0;
  for (int round = 0; round < FIRST_SYNC_ROUNDS; ++round) {
    rounds.push_back(first_sync_round(world, round, created, access_token));
    if (round == 0) synced_kib = world.backend_rss_kib();
  }
  const std::string& job_id = rounds.front().job_id;
  std::vector<Seconds> first_syncs;
  std::vector<Seconds> raw_writes;
  for (const FirstSyncRound& round : rounds) {
    first_syncs.push_back(round.sync);
    raw_writes.push_back(round.raw_writes);
  }

  std::vector<Seconds> second_syncs;
  std::vector<Seconds> raw_reads;
  for (int round = 0; round < SECOND_SYNC_ROUNDS; ++round) {
    const Timed second = timed_sync(world, job_id);
    expect(second.result.at("errors").empty() && second.result.at("skipped") == created &&
               second.result.at("summary") == std::to_string(created) + " unchanged",
           "a sync with nothing changed did something", second.result);
    second_syncs.push_back(second.time);
    raw_reads.push_back(
        time_raw_outlook_read(world.home(), OUTLOOK_CALENDAR_ID, DAYS_BACK, DAYS_AHEAD));
  }
  const long after_kib = world.backend_rss_kib();

  const LatencySummary latency = measure_list_latency(world.api_port(), world.api_token(),
                                                      options.clients, options.requests);
  const long loaded_kib = world.backend_rss_kib();

  std::printf("events in the window: %d\n", created);
  bool met = report_ratio("first sync", median(first_syncs), "raw writes", median(raw_writes),
                          FIRST_SYNC_TARGET);
  met &= report_ratio("second sync", median(second_syncs), "raw Outlook read", median(raw_reads),
                      SECOND_SYNC_TARGET);
  std::printf("memory: idle %.1f MB (target <= %.0f MB), after the first sync %.1f MB, after %d "
              "more %.1f MB\n",
              megabytes(idle_kib), IDLE_MEMORY_TARGET_MB, megabytes(synced_kib),
              FIRST_SYNC_ROUNDS - 1 + SECOND_SYNC_ROUNDS, megabytes(after_kib));
  met &= megabytes(idle_kib) <= IDLE_MEMORY_TARGET_MB;
  std::printf("GET /sync-pairs, %d clients x %d requests: p50 %.2f ms, p95 %.2f ms, max %.2f ms, "
              "%d failed; memory afterwards %.1f MB\n",
              options.clients, options.requests, latency.p50_ms, latency.p95_ms, latency.max_ms,
              latency.failures, megabytes(loaded_kib));
  if (latency.failures > 0) throw std::runtime_error("GET /sync-pairs failed under load");

  std::printf(met ? "all targets met\n" : "a target was missed\n");
  return met || !options.check_targets ? 0 : 1;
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
