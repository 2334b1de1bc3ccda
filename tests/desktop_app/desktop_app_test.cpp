// The desktop app as a user meets it, on a display of the test's own with a tray host: its
// window, tray icon, command bridge and backend together. One app start is shared by the checks
// of a suite, which run in the order written.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app_identity.h"
#include "app_window.h"
#include "backend_supervisor.h"
#include "content_security_policy.h"
#include "desktop_app_process.h"
#include "devtools_page.h"
#include "support/backend_process.h"
#include "support/sim_home.h"
#include "support/wait_until.h"
#include "virtual_display.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The message of the page's rejected promise `call`, or "resolved".
std::string rejection_of(const std::string& call) {
  return "(" + call + ").then(() => 'resolved', (error) => error.message)";
}

bool window_shown(const VirtualDisplay& display) {
  return !display.visible_windows("Sennaro").empty();
}

// The tray host's panel once the app's icon is in it: the panel is just as wide as the icons it
// holds, so its middle is the app's icon.
std::string tray_icon(const VirtualDisplay& display) {
  std::string panel;
  const auto holds_an_icon = [&] {
    for (const std::string& window : display.windows("panel")) {
      const auto geometry = display.geometry(window);
      if (geometry && geometry->width >= 16) return !(panel = window).empty();
    }
    return false;
  };
  if (!wait_until(holds_an_icon, kAppTimeout)) throw std::runtime_error("no tray icon");
  return panel;
}

// The tray menu when it is open: a window of its own, named after the app like the icon but
// larger than it.
std::optional<WindowGeometry> tray_menu(const VirtualDisplay& display) {
  for (const std::string& window : display.visible_windows("Mirolet")) {
    const auto geometry = display.geometry(window);
    if (geometry && geometry->height > 32) return geometry;
  }
  return std::nullopt;
}

enum class TrayItem { open, quit };

// Opens the tray menu with a right click and clicks `item`. Under Xvfb without a window manager a
// click on the tray icon is now and then lost (seen about once in ten runs; not traced to the
// app), so a second click follows, as a user's would.
void choose_from_tray_menu(const VirtualDisplay& display, TrayItem item) {
  std::optional<WindowGeometry> menu;
  for (int attempt = 0; attempt < 2 && !menu; ++attempt) {
    display.click(tray_icon(display), 3);
    wait_until([&] { return (menu = tray_menu(display)).has_value(); }, std::chrono::seconds(5));
  }
  if (!menu) throw std::runtime_error("the tray menu did not open");
  // Two items of equal height, "Open Sennaro" above "Quit Sennaro".
  const int row = item == TrayItem::open ? 1 : 3;
  display.click_at(menu->x + menu->width / 2, menu->y + menu->height * row / 4, 1);
}

// The backend the app started, which must end with the app.
pid_t backend_of(const DesktopAppProcess& app) {
  std::optional<pid_t> backend;
  if (!wait_until([&] { return (backend = app.backend_pid()).has_value(); }, kAppTimeout)) {
    throw std::runtime_error("the app started no backend");
  }
  return *backend;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The app asks its backends to stop, and each ends in order: for every start of a scheduler, the
// log says that it stopped, which a killed backend never writes.
void expect_app_and_backend_ended(DesktopAppProcess& app, pid_t backend) {
  EXPECT_EQ(app.wait_for_exit(kAppTimeout), 0) << app.output();
  EXPECT_TRUE(wait_until([&] { return !process_alive(backend); }, std::chrono::seconds(5)));
  const std::string log = file_text(app.home() / ".local" / "share" /
                                    std::string(BUNDLE_IDENTIFIER) / "logs" / "tavrin.log");
  EXPECT_GE(count_of(log, "Background sync scheduler started"), 1u);
  EXPECT_EQ(count_of(log, "Background sync scheduler stopped"),
            count_of(log, "Background sync scheduler started"));
}

class EmbeddedInterfaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = std::make_unique<VirtualDisplay>(VirtualDisplay::Tray::trayer);
    app_ = std::make_unique<DesktopAppProcess>(
        *display_, TAVRIN_DESKTOP_APP,
        std::map<std::string, std::string>{{"TAVRIN_UPDATE_FEED", unreachable_update_feed()}});
    page_ = std::make_unique<DevToolsPage>(app_->devtools_port(), kInterfaceUrl);
    page_->wait_until_loaded();
  }
  static void TearDownTestSuite() {
    page_.reset();
    app_.reset();
    display_.reset();
  }

  static json evaluate(const std::string& expression) { return page_->evaluate(expression); }
  static json invoke(const std::string& command, const std::string& arguments = "{}") {
    return evaluate("window.tavrinDesktop.invoke('" + command + "', " + arguments + ")");
  }

  static std::unique_ptr<VirtualDisplay> display_;
  static std::unique_ptr<DesktopAppProcess> app_;
  static std::unique_ptr<DevToolsPage> page_;
};

std::unique_ptr<VirtualDisplay> EmbeddedInterfaceTest::display_;
std::unique_ptr<DesktopAppProcess> EmbeddedInterfaceTest::app_;
std::unique_ptr<DevToolsPage> EmbeddedInterfaceTest::page_;

TEST_F(EmbeddedInterfaceTest, ThePageRunsUnderThePolicyAndReachesItsBackend) {
  EXPECT_EQ(evaluate("typeof window.tavrinDesktop"), "object");
  EXPECT_EQ(evaluate("document.head.firstElementChild.outerHTML"),
            "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                content_security_policy(app_->backend_port()) + "\">");
  // The browser enforces it: a connection elsewhere is blocked before it is made.
  EXPECT_EQ(evaluate(R"(new Promise((blocked) => {
    document.addEventListener('securitypolicyviolation', (event) => blocked(event.blockedURI),
                              { once: true });
    fetch('http://127.0.0.1:9/elsewhere').catch(() => {});
  }))"),
            "http://127.0.0.1:9/elsewhere");
  EXPECT_EQ(invoke("app_version"), "2.2.0");
  // The token reaches the page through the bridge only, and the backend takes it.
  const json connection = evaluate(R"((async () => {
    const { port, token } = await window.tavrinDesktop.invoke('backend_connection');
    for (const deadline = Date.now() + 20000; Date.now() < deadline;) {
      try {
        const answer = await fetch(`http://127.0.0.1:${port}/state`,
                                   { headers: { 'x-tavrin-token': token } });
        return { port, status: answer.status, url: location.href };
      } catch (notYetListening) {
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
    }
    return { port, status: 0 };
  })())");
  EXPECT_EQ(connection,
            (json{{"port", app_->backend_port()}, {"status", 200}, {"url", kInterfaceUrl}}));
}

TEST_F(EmbeddedInterfaceTest, TheWindowOpensAtItsSizeWhenThePageAsks) {
  invoke("show_main_window");
  const auto geometry = display_->geometry(main_window(*display_));
  ASSERT_TRUE(geometry.has_value());
  EXPECT_EQ(geometry->width, 1180);
  EXPECT_EQ(geometry->height, 820);

  save_screenshot(*display_, "desktop-app-window");
}

TEST_F(EmbeddedInterfaceTest, RefusedCallsAndNavigationsReachNothing) {
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"window.tavrinDesktop.invoke('run_program', { program: '/bin/sh' })",
       "The desktop app refused the command run_program: it is not a command of the desktop app."},
      {"window.tavrinDesktop.invoke('set_keep_running', { enabled: 'false' })",
       "The desktop app refused the command set_keep_running: \"enabled\" must be a boolean."},
      {"window.tavrinDesktop.invoke('open_url', { url: 'javascript:alert(1)' })",
       "Only web, e-mail and telephone addresses can be opened."},
      {"window.tavrinDesktop.invoke('open_url', { url: 'file:///etc/passwd' })",
       "Only web, e-mail and telephone addresses can be opened."},
  };
  for (const auto& [call, message] : refusals) {
    EXPECT_EQ(evaluate(rejection_of(call)), message) << call;
  }
  evaluate(
      "window.open('data:text/html,<p>inside</p>'); window.open('file:///etc/passwd');"
      "location.href = 'file:///etc/passwd'; 0");
  // Web addresses leave for the browser, after everything above: it sees this one first.
  evaluate(
      "document.body.insertAdjacentHTML('beforeend',"
      "  '<a id=out href=\"https://example.com/out\">out</a>');"
      "document.getElementById('out').click(); 0");
  EXPECT_EQ(app_->browser().wait_for_opened(1), "https://example.com/out");
  EXPECT_EQ(evaluate("location.href"), kInterfaceUrl);
  EXPECT_EQ(app_->browser().opened(), std::vector<std::string>{"https://example.com/out"});
}

TEST_F(EmbeddedInterfaceTest, ClosingHidesTheWindowAndTheBackendGoesOn) {
  // keep_running is still on: the refused call above changed nothing.
  display_->request_close(main_window(*display_));
  EXPECT_TRUE(wait_until([] { return !window_shown(*display_); }));
  EXPECT_TRUE(process_alive(app_->pid()));
  EXPECT_TRUE(wait_until([] { return probe_backend_ready(app_->backend_port()); }, kAppTimeout));
}

TEST_F(EmbeddedInterfaceTest, ALeftClickOnTheTrayIconShowsTheWindow) {
  invoke("hide_main_window");
  ASSERT_TRUE(wait_until([] { return !window_shown(*display_); }));
  display_->click(tray_icon(*display_), 1);
  EXPECT_TRUE(wait_until([] { return window_shown(*display_); }));
  EXPECT_FALSE(tray_menu(*display_).has_value());
}

TEST_F(EmbeddedInterfaceTest, TheTrayMenuOpensTheWindow) {
  invoke("hide_main_window");
  ASSERT_TRUE(wait_until([] { return !window_shown(*display_); }));
  choose_from_tray_menu(*display_, TrayItem::open);
  EXPECT_TRUE(wait_until([] { return window_shown(*display_); }));
}

TEST_F(EmbeddedInterfaceTest, LaunchAtLoginIsWrittenAndRemoved) {
  const fs::path entry = app_->home() / ".config" / "autostart" / "Mirolet.desktop";
  // The embedded interface applies the user's own choice when it starts; begin from "off".
  invoke("autostart_disable");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(invoke("autostart_is_enabled"), false);
  invoke("autostart_enable");
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_EQ(invoke("autostart_is_enabled"), true);
  invoke("autostart_disable");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(invoke("autostart_is_enabled"), false);
}

TEST_F(EmbeddedInterfaceTest, TheRecoveryReplacesTheBackendAndItsToken) {
  const json before = invoke("backend_connection");
  const pid_t old_backend = backend_of(*app_);
  EXPECT_EQ(invoke("restart_stale_backend"), nullptr);
  const json after = invoke("backend_connection");
  EXPECT_NE(after["token"], before["token"]);
  EXPECT_FALSE(process_alive(old_backend));
  // The new backend answers at once (the recovery waited for it) and takes the new token only.
  const std::string status_with = R"((async (token) => (await fetch(
      'http://127.0.0.1:)" + std::to_string(app_->backend_port()) +
                                  R"(/state',
      { headers: { 'x-tavrin-token': token } })).status))";
  EXPECT_EQ(evaluate(status_with + "(" + after["token"].dump() + ")"), 200);
  EXPECT_EQ(evaluate(status_with + "(" + before["token"].dump() + ")"), 401);
}

TEST_F(EmbeddedInterfaceTest, UpdateFailuresReachThePageAsText) {
  const json message = evaluate(rejection_of("window.tavrinDesktop.invoke('update_check')"));
  ASSERT_TRUE(message.is_string());
  EXPECT_TRUE(message.get<std::string>().starts_with("Could not download the update manifest: "))
      << message;
}

TEST_F(EmbeddedInterfaceTest, ThePagesNotificationsAreShownNatively) {
  EXPECT_EQ(evaluate("Notification.requestPermission()"), "granted");
  evaluate("new Notification('Sync finished', { body: '3 events copied' }); 0");
  const fs::path log = app_->home() / ".macsim" / "notifications.jsonl";
  EXPECT_TRUE(wait_until([&] { return fs::exists(log) && fs::file_size(log) > 0; }));
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(json::parse(line), (json{{"title", "Sync finished"}, {"body", "3 events copied"}}));
}

TEST_F(EmbeddedInterfaceTest, QuitAppEndsTheAppAndItsBackendEvenWhenKeptRunning) {
  invoke("set_keep_running", "{ enabled: true }");
  const pid_t backend = backend_of(*app_);
  // The app may be gone before it could answer.
  evaluate("setTimeout(() => window.tavrinDesktop.invoke('quit_app'), 50); 0");
  expect_app_and_backend_ended(*app_, backend);
}

TEST(DesktopAppTrayTest, QuitFromTheTrayMenuEndsTheAppAndItsBackend) {
  const VirtualDisplay display(VirtualDisplay::Tray::trayer);
  DesktopAppProcess app(display, TAVRIN_DESKTOP_APP);
  const pid_t backend = backend_of(app);
  // A menu that has just been mapped may still drop the click on its item under a loaded Xvfb, so
  // the user's gesture is repeated while the app runs on.
  bool ended = false;
  for (int attempt = 0; attempt < 3 && !ended; ++attempt) {
    choose_from_tray_menu(display, TrayItem::quit);
    ended = app.wait_for_exit(std::chrono::seconds(10)).has_value();
  }
  expect_app_and_backend_ended(app, backend);
}

// The development setting loads the interface from port 1420, which lets a test serve a page
// that does not ask for the window.
TEST(DesktopAppDevelopmentServerTest, TheWindowStaysHiddenUntilThePageAsks) {
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<!doctype html><title>dev</title><p>development page</p>", "text/html");
  });
  if (!server.bind_to_port("127.0.0.1", 1420)) {
    GTEST_SKIP() << "port 1420 is in use by another program (a development server?)";
  }
  std::thread serving([&] { server.listen_after_bind(); });
  const struct StopServing {
    httplib::Server& server;
    std::thread& serving;
    ~StopServing() {
      server.stop();
      serving.join();
    }
  } stop_serving{server, serving};
  const VirtualDisplay display(VirtualDisplay::Tray::none);
  {
    DesktopAppProcess app(display, TAVRIN_DESKTOP_APP, {{"TAVRIN_UI_DEV_SERVER", "1"}});
    DevToolsPage page(app.devtools_port(), "http://localhost:1420/");
    page.wait_until_loaded();
    // A round trip through the bridge: anything the page could have caused has happened.
    EXPECT_EQ(page.evaluate("window.tavrinDesktop.invoke('app_version')"), "2.2.0");
    EXPECT_FALSE(window_shown(display));

    page.evaluate("window.tavrinDesktop.invoke('show_main_window')");
    const std::string window = main_window(display);
    page.evaluate("window.tavrinDesktop.invoke('set_keep_running', { enabled: false })");
    const pid_t backend = backend_of(app);
    display.request_close(window);
    expect_app_and_backend_ended(app, backend);
  }
}

TEST(DesktopAppStartupTest, WithoutItsBackendTheAppDoesNotStart) {
  const TempDir bundle;
  const fs::path executable = bundle / "Mirolet.app" / "Contents" / "MacOS" / "tavrin";
  fs::create_directories(executable.parent_path());
  fs::copy_file(TAVRIN_DESKTOP_APP, executable);
  const VirtualDisplay display(VirtualDisplay::Tray::none);
  DesktopAppProcess app(display, executable);
  const auto status = app.wait_for_exit(kAppTimeout);
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_NE(app.output().find("Could not start the Tavrin background service: "), std::string::npos)
      << app.output();
  EXPECT_NE(app.output().find("No such file or directory"), std::string::npos);
  EXPECT_FALSE(window_shown(display));
}

}  // namespace
}  // namespace tavrin::test
