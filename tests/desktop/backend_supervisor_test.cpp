/*
 * Runs the supervisor against real child processes and loopback sockets to check how it starts,
 * replaces and stops a backend. The free functions for listing listeners, reading the port
 * setting, probing readiness and finding a process's path are tested first. For the rest, a
 * fixture gives each test a folder and a free port, shared by its supervisor, a stale backend if
 * one is started, and a Listener that plays another program or a faulty service. Such a test sets
 * the scene, restarts, and then looks at the port's listeners, the probe and the current token.
 */
#include "backend_supervisor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process_path.h"
#include "platform/process_runner.h"
#include "support/backend_process.h"
#include "support/environment_variable.h"
#include "support/error_text.h"
#include "support/sim_home.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

const std::string kNotReady =
    "The Tavrin background service did not become ready. Try restarting it again.";
// Also expected when the stale backend did end but another program still holds the port.
const std::string kDidNotStop =
    "The stale Tavrin service did not stop. Quit it in Activity Monitor, then try again.";

// The unnamed stream is closed at the end of its statement, so the script is complete before it
// can be run. owner_all includes the execute bit that starting it needs.
void write_script(const std::filesystem::path& file, const std::string& body) {
  std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// A listening TCP socket of this test process: a program that is not a backend of the bundle.
class Listener {
 public:
  Listener(int family, int port) : fd_(::socket(family, SOCK_STREAM, 0)) {
    // SO_REUSEADDR lets a new listener take a port on which closed connections of an earlier one
    // still linger, as happens when a test serves several answers in turn on port_.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int bound = -1;
    // IPV6_V6ONLY keeps this socket off IPv4, so it can hold the same port number as an IPv4
    // listener at the same time.
    if (family == AF_INET6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(static_cast<std::uint16_t>(port));
      address.sin6_addr = in6addr_loopback;
      bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    EXPECT_EQ(bound, 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Answers each connection with `answer` and closes it, until the listener is destroyed.
  // Returns the first request it read.
  std::future<std::string> serve(std::string answer) {
    // launch::async starts the loop on its own thread; a deferred task would not run before get(),
    // and the probe would find nobody answering. The thread uses fd_ through this, so the listener
    // must outlive it.
    return std::async(std::launch::async, [this, answer] {
      std::string first_request;
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return first_request;
        char buffer[256];
        std::string request;
        // Reads up to the blank line that ends the request head, in however many pieces it
        // arrives. A peer that closes early ends the loop with what has come so far.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t count = ::recv(client, buffer, sizeof buffer, 0);
          if (count <= 0) break;
          request.append(buffer, static_cast<std::size_t>(count));
        }
        // A restart can probe many times. The first request that is not empty is kept, so a
        // connection that sent nothing does not take its place.
        if (first_request.empty()) first_request = request;
        ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  // Makes the accept that serve() blocks in fail, which ends its loop and completes its future.
  // Call it before reading or dropping that future, since both wait for the thread. The descriptor
  // itself stays open until the destructor, so its number cannot be reused under the running
  // thread.
  void stop() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

class BackendSupervisorTest : public ::testing::Test {
 protected:
  // The data directory is given as a function that captures this, so the settings must not outlive
  // the fixture. The port is copied when this is called.
  SupervisorSettings settings(std::filesystem::path backend = TAVRIN_BACKEND_EXE,
                              std::chrono::milliseconds deadline = 30s) {
    SupervisorSettings result;
    result.backend_executable = std::move(backend);
    result.find_data_directory = [this] { return folder_ / "data"; };
    result.port = port_;
    result.readiness_deadline = deadline;
    return result;
  }

  // The real backend, copied into a bundle of this app's name as an earlier launch left it.
  pid_t start_stale_backend(int port) {
    // The program is copied because a symbolic link would be resolved, and the process's path
    // would then lie outside the bundle.
    const auto bundle = folder_ / "old/Mirolet.app/Contents/MacOS";
    std::filesystem::create_directories(bundle);
    std::filesystem::copy_file(TAVRIN_BACKEND_EXE, bundle / "tavrin-backend",
                               std::filesystem::copy_options::overwrite_existing);
    // It uses the same data directory as the supervisor under test, so it stands in the way of a
    // new backend even when it is on another port.
    const pid_t pid = test::spawn_process(
        (bundle / "tavrin-backend").string(), {"--port", std::to_string(port)},
        {{"TAVRIN_DATA_DIR", (folder_ / "data").string()}, {"TAVRIN_API_TOKEN", ""}},
        folder_ / "stale.log");
    // Reaped as soon as it ends, so that it is gone, not a zombie, once stopped.
    stale_exit_ = std::async(std::launch::async, [pid] { return test::wait_for_exit(pid, 60s); });
    // Waits for an answer so that no test restarts while this backend is still coming up. A failed
    // expectation does not return, so the pid is recorded for TearDown either way.
    EXPECT_TRUE(test::wait_until([port] { return probe_backend_ready(port); }));
    stale_pid_ = pid;
    return pid;
  }

  std::vector<std::uint32_t> listeners() { return port_listener_process_ids(runner_, port_); }

  // The kill also bounds the end of the test: stale_exit_ waits in its destructor for the thread
  // that reaps the process, which would otherwise last up to 60 seconds if the backend were still
  // running.
  void TearDown() override {
    supervisor_.stop_backend();
    if (stale_pid_ > 0) ::kill(stale_pid_, SIGKILL);
  }

  TempDir folder_;
  // Declared before supervisor_, because settings() reads the port while the supervisor is being
  // constructed.
  int port_ = test::free_port();
  PosixProcessRunner runner_;
  BackendSupervisor supervisor_{runner_, settings()};
  pid_t stale_pid_ = -1;
  std::future<std::optional<int>> stale_exit_;
};

// A line counts if it starts with p and the rest is a number that fits 32 bits: p4294967295 is
// kept, p4294967296 is dropped, and so is +7 without its p, while p+7 gives 7. A carriage return
// before the line end does no harm, and an id listed twice is returned twice.
TEST(ListenerIdsTest, KeepsProcessLinesOfLsofOutput) {
  const struct {
    std::string output;
    std::vector<std::uint32_t> ids;
  } cases[] = {
      {"p123\nf4\np456\n", {123, 456}},
      {"pabc\nx9\np+7\n", {7}},
      {"p1\r\np1\n", {1, 1}},
      {"p4294967295\np4294967296\np\n+7\n", {4294967295u}},
      {"", {}},
  };
  for (const auto& test_case : cases) {
    EXPECT_EQ(parse_listener_process_ids(test_case.output), test_case.ids) << test_case.output;
  }
}

// A setting that is no port number falls back to 8765: junk is not a number, and 70000 is above
// 65535, the highest TCP port.
TEST(ServicePortTest, FollowsTheDevelopmentSetting) {
  const struct {
    std::string setting;
    int port;
  } cases[] = {{"", 8765}, {"9123", 9123}, {"junk", 8765}, {"70000", 8765}};
  for (const auto& test_case : cases) {
    const test::ScopedEnvironmentVariable port("TAVRIN_PORT", test_case.setting);
    EXPECT_EQ(service_port(), test_case.port) << test_case.setting;
  }
}

// Each refused row breaks a condition of the accepted one. The protocol version must be the
// integer 4, so 4.0 fails. The raw string keeps the backslash in \xff, which is no JSON escape, so
// that body does not parse. The last row lacks the blank line between head and body.
TEST(ProbeTest, ReadyOnlyForAnHttp11OkWithProtocolFour) {
  const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  const struct {
    std::string answer;
    bool ready;
  } cases[] = {
      {ok_head + R"({"ok":true,"protocol_version":4})", true},
      {ok_head + R"({"ok":true,"protocol_version":3})", false},
      {ok_head + R"({"ok":true,"protocol_version":4.0})", false},
      {ok_head + R"({"ok":false,"protocol_version":4})", false},
      {ok_head + R"({"ok":true,"protocol_version":4,"x":"\xff"})", false},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n{\"ok\":true,\"protocol_version\":4}", false},
      {"HTTP/1.0 200 OK\r\n\r\n{\"ok\":true,\"protocol_version\":4}", false},
      {"HTTP/1.1 200 OK\r\n{\"ok\":true,\"protocol_version\":4}", false},
  };
  for (const auto& test_case : cases) {
    const int port = test::free_port();
    Listener listener(AF_INET, port);
    auto request = listener.serve(test_case.answer);
    EXPECT_EQ(probe_backend_ready(port), test_case.ready) << test_case.answer;
    // Must come before get(), which would otherwise wait for a serving loop that never ends.
    listener.stop();
    EXPECT_EQ(request.get(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  // With nothing listening the probe returns false rather than throwing.
  EXPECT_FALSE(probe_backend_ready(test::free_port()));
}

TEST(ProcessPathTest, GoneProcessHasNoPath) {
  PosixProcessRunner runner;
  TempDir folder;
  const pid_t ended = test::spawn_process("/bin/true", {}, {}, folder / "out");
  // The child has to be reaped first, since a zombie would still occupy its pid.
  ASSERT_EQ(test::wait_for_exit(ended, 10s), 0);
  EXPECT_EQ(process_command_path(runner, static_cast<std::uint32_t>(ended)), "");
  EXPECT_EQ(process_command_path(runner, static_cast<std::uint32_t>(::getpid())),
            std::filesystem::canonical("/proc/self/exe").string());
}

TEST_F(BackendSupervisorTest, RestartWithNothingListeningStartsAReadyBackendWithAHiddenToken) {
  ASSERT_TRUE(listeners().empty());
  supervisor_.restart_stale_backend_sync();

  EXPECT_TRUE(probe_backend_ready(port_));
  const auto ids = listeners();
  ASSERT_EQ(ids.size(), 1u);
  const std::string token = supervisor_.current_token();
  EXPECT_EQ(token.size(), 64u);
  // By default on Linux every user can read a process's cmdline, but environ only its owner and
  // root. So the token has to be in the environment and must not appear among the arguments.
  const auto proc = std::filesystem::path("/proc") / std::to_string(ids[0]);
  EXPECT_EQ(test::file_text(proc / "cmdline").find(token), std::string::npos);
  EXPECT_NE(test::file_text(proc / "environ").find("TAVRIN_API_TOKEN=" + token), std::string::npos);

  supervisor_.stop_backend();
  EXPECT_TRUE(listeners().empty());
  EXPECT_EQ(supervisor_.current_token(), "");
  // A second stop, with nothing tracked any more, must do no harm.
  supervisor_.stop_backend();
}

TEST_F(BackendSupervisorTest, EachRestartReplacesTheTrackedBackendAndItsToken) {
  supervisor_.restart_stale_backend_sync();
  const auto first = listeners();
  const std::string first_token = supervisor_.current_token();
  supervisor_.restart_stale_backend_sync();
  const auto second = listeners();
  ASSERT_EQ(second.size(), 1u);
  // Both lists hold process ids, so a difference shows that the process was replaced and not
  // merely kept running.
  EXPECT_NE(second, first);
  EXPECT_NE(supervisor_.current_token(), first_token);
}

TEST_F(BackendSupervisorTest, StaleBackendOfTheBundleIsStoppedAndReplaced) {
  // Same port and same data directory: the new backend can start only once the old one is gone.
  const pid_t stale = start_stale_backend(port_);
  supervisor_.restart_stale_backend_sync();

  // A wait of zero only asks whether the exit has been seen already: the old process must be gone
  // when the restart returns, not some time later.
  EXPECT_EQ(stale_exit_.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(probe_backend_ready(port_));
  const auto ids = listeners();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(ids[0], static_cast<std::uint32_t>(stale));
}

TEST_F(BackendSupervisorTest, AnotherProgramOnThePortIsLeftAloneAndNothingStarts) {
  // Listening on ::1 alone is enough for the port to count as used.
  Listener other(AF_INET6, port_);
  EXPECT_EQ(test::error_text([&] { supervisor_.restart_stale_backend_sync(); }),
            "Port " + std::to_string(port_) +
                " is being used by another application. Quit that application before "
                "restarting Tavrin.");
  // The listener belongs to this test process, so finding just its own pid shows that it was left
  // running and that no backend joined it.
  EXPECT_EQ(listeners(), std::vector{static_cast<std::uint32_t>(::getpid())});
  EXPECT_EQ(supervisor_.current_token(), "");
}

TEST_F(BackendSupervisorTest, StaleBackendBesideAnotherProgramIsStoppedButThePortStaysBusy) {
  start_stale_backend(port_);
  Listener other(AF_INET6, port_);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(test::error_text([&] { supervisor_.restart_stale_backend_sync(); }), kDidNotStop);
  // The stale backend ends but the port never clears. The lower bound shows that the restart kept
  // waiting for it instead of failing at the first look.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
  EXPECT_EQ(stale_exit_.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(listeners(), std::vector{static_cast<std::uint32_t>(::getpid())});
}

TEST_F(BackendSupervisorTest, DataStorageThatCannotBePreparedStartsNothing) {
  // A regular file as the parent makes creating the directory fail even for root, whom permissions
  // would not stop.
  std::ofstream(folder_ / "occupied") << "a file where the data directory's parent should be";
  SupervisorSettings blocked = settings();
  blocked.find_data_directory = [this] { return folder_ / "occupied" / "data"; };
  BackendSupervisor supervisor(runner_, blocked);
  const std::string text = test::error_text([&] { supervisor.restart_stale_backend_sync(); });
  // rfind from position 0 is a starts-with test; the text after the prefix is printed on failure
  // but not compared.
  EXPECT_EQ(text.rfind("Could not prepare Tavrin data storage: ", 0), 0u) << text;
  EXPECT_TRUE(listeners().empty());
}

TEST_F(BackendSupervisorTest, DataDirectoryHeldByAnotherBackendIsReportedAsSuch) {
  // Not on the port, so not recognised as stale: its lock on the data directory stops the start.
  start_stale_backend(test::free_port());
  const std::string text = test::error_text([&] { supervisor_.restart_stale_backend_sync(); });
  EXPECT_EQ(text.rfind("Could not start the Tavrin background service: Another backend is already "
                       "running with the data directory",
                       0),
            0u)
      << text;
  // A failed start must not leave the token of a backend that is not running.
  EXPECT_EQ(supervisor_.current_token(), "");
}

TEST_F(BackendSupervisorTest, ServiceThatNeverAnswersReadyIsKilledAtTheDeadline) {
  const std::string ok_body = R"({"ok":true,"protocol_version":4})";
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true,\"protocol_version\":3}",
      "HTTP/1.1 500 Internal Server Error\r\n\r\n" + ok_body,
      "HTTP/1.0 200 OK\r\n\r\n" + ok_body,
  };
  // Stands in for a backend that starts and then answers wrongly; it says when it has started,
  // so that its answers come from a port that was free when the restart inspected it.
  const auto started = folder_ / "started";
  const auto fake = folder_ / "fake-backend";
  // exec lets sleep take over the script's pid, so killing the tracked process leaves no child
  // behind. Its 60 seconds far outlast the deadline of 1500 ms.
  write_script(fake, ": > '" + started.string() + "'\nexec sleep 60");
  BackendSupervisor supervisor(runner_, settings(fake, 1500ms));
  for (const std::string& answer : answers) {
    // With the file of the previous round still there, the wait below would pass at once, and the
    // listener could take the port before the restart had inspected it.
    std::filesystem::remove(started);
    // The restart blocks until its deadline, so it runs on another thread while this one plays the
    // service.
    auto restart = std::async(std::launch::async, [&] {
      return test::error_text([&] { supervisor.restart_stale_backend_sync(); });
    });
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(started); }));
    Listener service(AF_INET, port_);
    auto request = service.serve(answer);
    EXPECT_EQ(restart.get(), kNotReady) << answer;
    EXPECT_EQ(supervisor.current_token(), "");
    service.stop();
  }
}

TEST_F(BackendSupervisorTest, BackendReadyAfterADelayMakesTheRestartSucceed) {
  const auto slow = folder_ / "slow-backend";
  // The early probes find nobody, so the restart has to go on probing. "$@" hands the supervisor's
  // arguments on to the real backend, which exec puts under the tracked pid.
  write_script(slow, std::string("sleep 1\nexec '") + TAVRIN_BACKEND_EXE + "' \"$@\"");
  BackendSupervisor supervisor(runner_, settings(slow));
  const auto started = std::chrono::steady_clock::now();
  supervisor.restart_stale_backend_sync();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(probe_backend_ready(port_));
  // TearDown stops the fixture's supervisor, not this local one, so its backend is stopped here.
  supervisor.stop_backend();
  EXPECT_TRUE(listeners().empty());
}

// A backend is asked to stop first, so that it can end its sync in order; only one that goes on
// running is killed, once the wait is over.
TEST_F(BackendSupervisorTest, StoppingAsksTheBackendFirstAndKillsItOnlyAfterTheWait) {
  constexpr auto kWait = 1500ms;
  const auto signals = folder_ / "signals";
  const auto started = folder_ / "started";
  const struct {
    std::string after_term;  // what the stand-in does once it has noted SIGTERM
    bool ends_on_request;
  } cases[] = {{"exit 0", true}, {":", false}};
  for (const auto& test_case : cases) {
    std::filesystem::remove(signals);
    std::filesystem::remove(started);
    const auto backend = folder_ / "backend";
    // The trap is set before the pid is written to the started file, so once the test sees the
    // pid, SIGTERM cannot arrive untrapped. The shell runs a trap only after the current command
    // ends, hence the short sleeps. With ":" the handler does nothing more and the loop goes on.
    write_script(backend, "trap 'echo TERM >> \"" + signals.string() + "\"; " +
                              test_case.after_term + "' TERM\necho $$ > '" + started.string() +
                              "'\nwhile :; do sleep 0.1; done");
    SupervisorSettings stopping = settings(backend);
    stopping.stop_wait = kWait;
    BackendSupervisor supervisor(runner_, stopping);
    // Spawned and tracked directly, because a restart would wait for a readiness that this script
    // never reaches.
    supervisor.track_backend(supervisor.spawn_backend());
    // Waits for content, not mere existence: the shell creates the file before echo writes the pid
    // into it.
    ASSERT_TRUE(test::wait_until([&] { return !test::file_text(started).empty(); }));
    const pid_t pid = std::stoi(test::file_text(started));

    const auto stopping_began = std::chrono::steady_clock::now();
    supervisor.stop_backend();
    const auto took = std::chrono::steady_clock::now() - stopping_began;
    // The script appends a line per SIGTERM, so this also shows that it was asked just once.
    EXPECT_EQ(test::file_text(signals), "TERM\n") << test_case.after_term;
    EXPECT_EQ(took < kWait, test_case.ends_on_request) << test_case.after_term;
    // Signal 0 sends nothing and only tests whether the pid exists. It would still succeed for a
    // zombie, so the stop must have reaped the process as well.
    EXPECT_NE(::kill(pid, 0), 0) << test_case.after_term;
  }
}

// Whichever restart comes second finds the first one's backend and has to replace it. get()
// rethrows what its thread threw, and the single listener shows that no second backend was left
// over.
TEST_F(BackendSupervisorTest, ConcurrentRestartsRunOneAfterTheOther) {
  auto first = std::async(std::launch::async, [&] { supervisor_.restart_stale_backend_sync(); });
  auto second = std::async(std::launch::async, [&] { supervisor_.restart_stale_backend_sync(); });
  EXPECT_NO_THROW(first.get());
  EXPECT_NO_THROW(second.get());
  EXPECT_EQ(listeners().size(), 1u);
  EXPECT_TRUE(probe_backend_ready(port_));
}

}  // namespace
}  // namespace tavrin
