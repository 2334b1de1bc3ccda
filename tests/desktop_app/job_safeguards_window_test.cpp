// What keeps a job's Google copies safe, as a user meets it in the real window: the app started
// over a simulated Mac with classic Outlook and the fake Google service, its page driven as a
// user would drive it, and the fake's calendar checked after each step. One app start is shared
// by the checks, which run in the order written and carry one job from its creation on.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app_window.h"
#include "backend_supervisor.h"
#include "desktop_app_process.h"
#include "devtools_page.h"
#include "support/backend_process.h"
#include "support/fake_google_process.h"
#include "support/sim_home.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "virtual_display.h"

namespace tavrin::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kAccount = "ana.lee@example.com";
constexpr const char* kCopies = "outlook-copies@group.calendar.example";
constexpr const char* kOutlookCalendar = "Calendar";
// A run goes through Outlook's scripting on the simulated Mac, which is slow on a loaded machine.
constexpr auto kRunTimeout = 60s;

class JobSafeguardsWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    google_ = std::make_unique<FakeGoogleProcess>();
    google_->add_account(kAccount, json::array({{{"id", kAccount}, {"summary", kAccount}, {"primary", true}},
                                                {{"id", kCopies}, {"summary", "Outlook copies"}}}));
    home_ = std::make_unique<SimHome>(std::vector<std::string>{"--client", "legacy"});
    assets_ = std::make_unique<TempDir>();
    std::ofstream(*assets_ / "credentials.json") << google_->credentials().dump();
    display_ = std::make_unique<VirtualDisplay>(VirtualDisplay::Tray::none);
    app_ = std::make_unique<DesktopAppProcess>(
        *display_, TAVRIN_DESKTOP_APP,
        std::map<std::string, std::string>{
            {"HOME", home_->path().string()},
            {"TAVRIN_GOOGLE_API_URL", google_->base_url()},
            {"TAVRIN_ASSET_DIR", assets_->path().string()},
            // Approves every sign-in at the fake Google service, as the user would.
            {"BROWSER", std::string(TAVRIN_SIM_BIN_DIR) + "/fake-browser"},
            {"TAVRIN_UPDATE_FEED", unreachable_update_feed()}});
    page_ = std::make_unique<DevToolsPage>(app_->devtools_port(), kInterfaceUrl);
    page_->wait_until_loaded();
    page_->evaluate("window.tavrinDesktop.invoke('show_main_window')");
    main_window(*display_);
    sign_in();
    // The page read the accounts when it started; a new start shows the one signed in.
    reload_page();
  }
  static void TearDownTestSuite() {
    page_.reset();
    app_.reset();
    display_.reset();
    assets_.reset();
    home_.reset();
    google_.reset();
  }

  // A call of the backend's API with the token the page holds; throws unless it answers 2xx.
  static json api(const std::string& method, const std::string& path, const json& body = nullptr) {
    const json connection = page_->evaluate("window.tavrinDesktop.invoke('backend_connection')");
    httplib::Client client("127.0.0.1", connection.at("port").get<int>());
    client.set_read_timeout(kRunTimeout);
    client.set_default_headers({{"x-tavrin-token", connection.at("token").get<std::string>()}});
    const std::string payload = body.is_null() ? "" : body.dump();
    const auto answer = method == "GET" ? client.Get(path)
                                        : client.Post(path, payload, "application/json");
    if (!answer || answer->status / 100 != 2) {
      throw std::runtime_error(method + " " + path + ": " + (answer ? answer->body : "no answer"));
    }
    return json::parse(answer->body);
  }

  static void sign_in() {
    ASSERT_TRUE(wait_until([] { return probe_backend_ready(app_->backend_port()); }, kAppTimeout));
    google_->admin("POST", "/_sim/next-sign-in", {{"email", kAccount}});
    api("POST", "/google/accounts/connect");
    ASSERT_TRUE(wait_until(
        [] { return api("GET", "/google/accounts/connect/status").at("status") == "complete"; },
        20s));
  }

  static void reload_page() {
    page_->evaluate("window.beforeReload = true; location.reload(); 0");
    const auto reloaded = [] {
      try {
        return page_->evaluate("window.beforeReload === undefined && document.readyState === 'complete'") == true;
      } catch (const std::exception&) {
        return false;  // between the two documents
      }
    };
    if (!wait_until(reloaded, kAppTimeout)) throw std::runtime_error("the page did not load again");
  }

  static json the_job() {
    const json jobs = api("GET", "/sync-pairs");
    if (jobs.size() != 1) throw std::runtime_error("expected one job, found " + jobs.dump());
    return jobs.front();
  }
  static json run_the_job() { return api("POST", "/sync-pairs/" + the_job().at("id").get<std::string>() + "/sync"); }

  static int live_copies() {
    int live = 0;
    for (const json& event : google_->admin("GET", std::string("/_sim/calendars/") + kCopies + "/events")) {
      if (event.value("status", "") != "cancelled") ++live;
    }
    return live;
  }

  // The events of the classic calendar the job copies, as Outlook shows them.
  static json outlook_events() {
    const json state = home_->mac_state();
    for (const json& calendar : state.at("classic_outlook").at("calendars")) {
      if (calendar.at("name") == kOutlookCalendar) return calendar.at("events");
    }
    throw std::runtime_error("the simulated Mac has no calendar named Calendar");
  }
  static void set_outlook_events(const json& events) {
    home_->edit_mac_state([&](json& state) {
      for (json& calendar : state.at("classic_outlook").at("calendars")) {
        if (calendar.at("name") == kOutlookCalendar) calendar["events"] = events;
      }
    });
  }

  // The page as the user reads it, or "" while it is between two documents.
  static std::string window_text() {
    try {
      return page_->evaluate("document.body.innerText").get<std::string>();
    } catch (const std::exception&) {
      return "";
    }
  }
  static bool shows(const std::string& text) { return window_text().find(text) != std::string::npos; }
  static void expect_to_see(const std::string& text, std::chrono::milliseconds timeout = kRunTimeout) {
    EXPECT_TRUE(wait_until([&] { return shows(text); }, timeout))
        << "the window does not show \"" << text << "\"; it shows:\n" << window_text();
  }
  static void expect_gone(const std::string& text) {
    EXPECT_TRUE(wait_until([&] { return !shows(text); }, kAppTimeout))
        << "the window still shows \"" << text << "\"";
  }

  // Clicks the enabled button or menu item named `name` (by its label or else its text) inside the
  // first element `scope` selects, once there is one.
  static void click(const std::string& name, const std::string& scope = "body") {
    const std::string script = "(() => { const scope = document.querySelector(" + json(scope).dump() +
                               "); const name = " + json(name).dump() + R"(;
      // A button's name leaves out the icons hidden from assistive technology.
      const spoken = (element) => {
        const copy = element.cloneNode(true);
        copy.querySelectorAll('[aria-hidden=true]').forEach((hidden) => hidden.remove());
        return copy.textContent.trim();
      };
      const target = scope && [...scope.querySelectorAll('button, [role=menuitem]')].find((element) =>
        !element.disabled && (element.getAttribute('aria-label') ?? spoken(element)) === name);
      if (!target) return false;
      target.click();
      return true;
    })())";
    if (!wait_until([&] { return page_->evaluate(script) == true; }, kAppTimeout)) {
      throw std::runtime_error("nothing to click named \"" + name + "\" in " + scope +
                               "; the window shows:\n" + window_text());
    }
  }
  static void choose_from_job_menu(const std::string& item) {
    click("Job actions");
    click(item, "[role=menu]");
  }

  // Chooses `value` in the select labelled `label`, once it offers it.
  static void select(const std::string& label, const std::string& value) {
    const std::string script = "(() => { const select = document.querySelector('select[aria-label=" +
                               json(label).dump() + "]'); const value = " + json(value).dump() + R"(;
      if (!select || ![...select.options].some((option) => option.value === value)) return false;
      select.value = value;
      select.dispatchEvent(new Event('change', { bubbles: true }));
      return true;
    })())";
    if (!wait_until([&] { return page_->evaluate(script) == true; }, kAppTimeout)) {
      throw std::runtime_error("the select \"" + label + "\" does not offer " + value);
    }
  }

  // The window in the light and the dark palette, for a person to look at. Under load the web
  // view paints into the X window well after the page changed, so each shot is taken again until
  // two in a row agree, and the dark one until it differs from the light one.
  static void look_at_window(const std::string& name) {
    std::string light;
    for (const std::string scheme : {"light", "dark"}) {
      page_->prefer_color_scheme(scheme);
      EXPECT_TRUE(wait_until([&] {
        return page_->evaluate("document.querySelector('[data-appearance]')?.dataset.appearance") == scheme;
      })) << "the page did not turn " << scheme;
      page_->evaluate("document.fonts.ready.then(() => 0)");
      std::string shown;
      std::string before;
      EXPECT_TRUE(wait_until([&] {
        before = std::exchange(shown, file_text(save_screenshot(*display_, "window-" + name + "-" + scheme)));
        return shown == before && shown != light;
      })) << "the window was not painted " << scheme;
      light = shown;
    }
    page_->prefer_color_scheme("");
  }

  static std::unique_ptr<FakeGoogleProcess> google_;
  static std::unique_ptr<SimHome> home_;
  static std::unique_ptr<TempDir> assets_;
  static std::unique_ptr<VirtualDisplay> display_;
  static std::unique_ptr<DesktopAppProcess> app_;
  static std::unique_ptr<DevToolsPage> page_;
  // What the first run copies, as the preview announced it.
  static int planned_;
};

std::unique_ptr<FakeGoogleProcess> JobSafeguardsWindowTest::google_;
std::unique_ptr<SimHome> JobSafeguardsWindowTest::home_;
std::unique_ptr<TempDir> JobSafeguardsWindowTest::assets_;
std::unique_ptr<VirtualDisplay> JobSafeguardsWindowTest::display_;
std::unique_ptr<DesktopAppProcess> JobSafeguardsWindowTest::app_;
std::unique_ptr<DevToolsPage> JobSafeguardsWindowTest::page_;
int JobSafeguardsWindowTest::planned_ = 0;

TEST_F(JobSafeguardsWindowTest, TheNewJobDialogPreviewsTheFirstRunWithoutWritingAnything) {
  const int outlook_count = static_cast<int>(outlook_events().size());
  ASSERT_GT(outlook_count, 5);
  click("Create your first job");
  const json calendars = api("GET", "/outlook/calendars");
  const auto calendar = std::find_if(calendars.begin(), calendars.end(), [](const json& candidate) {
    return candidate.at("name") == kOutlookCalendar;
  });
  ASSERT_NE(calendar, calendars.end());
  select("Outlook calendar", std::to_string(calendar->at("id").get<long long>()));
  select("Google calendar", kCopies);

  // Recurring events count once per occurrence in the job's window.
  const std::regex headline(R"(Will create (\d+) events in Outlook copies)");
  std::smatch planned;
  std::string text;
  ASSERT_TRUE(wait_until([&] { return std::regex_search(text = window_text(), planned, headline); },
                         kRunTimeout))
      << text;
  planned_ = std::stoi(planned[1]);
  EXPECT_GE(planned_, outlook_count);
  EXPECT_EQ(live_copies(), 0);
  EXPECT_EQ(api("GET", "/sync-pairs"), json::array());
  page_->evaluate("document.querySelector('[role=dialog] .dialog-actions').scrollIntoView(); 0");
  look_at_window("new-job-preview");

  click("Create sync job");
  click("Sync now");
  ASSERT_TRUE(wait_until([] { return the_job().at("tracked_count") == planned_; }, kRunTimeout));
  EXPECT_EQ(live_copies(), planned_);
}

TEST_F(JobSafeguardsWindowTest, UndoLastSyncTakesTheRunBackAndTellsWhatItDid) {
  ASSERT_EQ(live_copies(), planned_);
  choose_from_job_menu("Undo last sync");
  click("Undo", "[role=dialog]");
  expect_to_see("Took back " + std::to_string(planned_) + " changes of the last sync");
  look_at_window("undo-result");
  EXPECT_EQ(live_copies(), 0);
  click("Done", "[role=dialog]");
}

TEST_F(JobSafeguardsWindowTest, DeletionsOfAnEmptiedCalendarAreHeldUntilTheUserDecides) {
  run_the_job();
  ASSERT_EQ(live_copies(), planned_);
  const json events = outlook_events();
  const std::string held =
      "Held " + std::to_string(planned_) + " deletions: the Outlook calendar looks emptied.";

  // The job's card, where the held deletions wait with their actions.
  click("Sync jobs");
  set_outlook_events(json::array());
  choose_from_job_menu("Sync now");
  expect_to_see(held);
  EXPECT_EQ(live_copies(), planned_);
  look_at_window("held-deletions");

  click("Keep the copies");
  expect_to_see("Kept the copies.");
  expect_gone(held);
  EXPECT_EQ(the_job().at("held_deletions"), 0);
  EXPECT_EQ(run_the_job().at("held_deletions"), 0);
  EXPECT_EQ(live_copies(), planned_);

  // The events come back in Outlook, so the copies are the job's to delete again when they go.
  set_outlook_events(events);
  run_the_job();
  set_outlook_events(json::array());
  choose_from_job_menu("Sync now");
  expect_to_see(held);
  click("Delete them");
  expect_to_see("Sync finished: " + std::to_string(planned_) + " deleted.");
  EXPECT_EQ(live_copies(), 0);
  EXPECT_EQ(the_job().at("held_deletions"), 0);
  EXPECT_EQ(the_job().at("tracked_count"), 0);
  look_at_window("held-deletions-deleted");
}

}  // namespace
}  // namespace tavrin::test
