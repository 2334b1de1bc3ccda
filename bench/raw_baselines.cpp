#include "raw_baselines.h"

#include <time.h>

#include <stdexcept>

#include <date/tz.h>
#include <httplib.h>

#include "outlook_calendar.h"
#include "util/url.h"

namespace tavrin::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Forwards to the simulated Mac and adds up the time the programs took.
class TimedRunner final : public ProcessRunner {
 public:
  explicit TimedRunner(const test::SimHome& home) : mac_(home) {}

  ProcessResult run(const ProcessRequest& request) override {
    const auto started = Clock::now();
    ProcessResult result = mac_.run(request);
    spent_ += Clock::now() - started;
    return result;
  }
  Seconds spent() const { return spent_; }

 private:
  test::SimulatedMacRunner mac_;
  Seconds spent_{0};
};

// Classic reads never reach New Outlook.
class NoNewOutlook final : public NativeCalendarSource {
 public:
  std::vector<OutlookCalendarRecord> list_calendars() override { throw unexpected(); }
  std::vector<OutlookEvent> read_events(std::int64_t, LocalTime, LocalTime) override {
    throw unexpected();
  }

 private:
  static std::logic_error unexpected() { return std::logic_error("New Outlook read"); }
};

Seconds thread_cpu_time() {
  timespec spent{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
  return Seconds(static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) * 1e-9);
}

}  // namespace

RawWrites time_raw_inserts(const std::string& base_url, const std::string& access_token,
                         const std::string& calendar_id, const std::vector<std::string>& bodies) {
  httplib::Client client(base_url);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as libcurl does by default
  client.set_url_encode(false);
  const httplib::Headers headers{{"Authorization", "Bearer " + access_token}};
  const std::string path =
      "/calendar/v3/calendars/" + percent_encode(calendar_id) + "/events?sendUpdates=none";
  const auto started = Clock::now();
  const Seconds cpu_before = thread_cpu_time();
  for (const std::string& body : bodies) {
    const auto answer = client.Post(path, headers, body, "application/json");
    if (!answer || answer->status != 200) {
      throw std::runtime_error("raw insert failed: " +
                               (answer ? std::to_string(answer->status) + " " + answer->body
                                       : httplib::to_string(answer.error())));
    }
  }
  return {Clock::now() - started, thread_cpu_time() - cpu_before};
}

Seconds time_raw_outlook_read(const test::SimHome& home, std::int64_t calendar_id, int days_back,
                              int days_ahead) {
  TimedRunner runner(home);
  NoNewOutlook native;
  OutlookCalendar outlook(runner, native, home.path());
  const auto now = date::floor<std::chrono::microseconds>(
      date::current_zone()->to_local(std::chrono::system_clock::now()));
  outlook.get_window_events(ActiveClient::legacy, calendar_id, now - date::days(days_back),
                            now + date::days(days_ahead), true);
  return runner.spent();
}

}  // namespace tavrin::bench
