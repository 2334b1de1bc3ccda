/*
 * Carries commands from the page to the app and answers back. invoke checks a call and either runs
 * it at once through run_now or hands it to run_blocking, which uses the thread pool; both ways
 * end in `settled` with the call's number. Workers never emit signals themselves but queue them to
 * the bridge's own thread. They use the bridge and its services directly, so the bridge must
 * outlive them.
 */
#include "shell_bridge.h"

#include <exception>
#include <optional>
#include <utility>

#include <QCoreApplication>
#include <QFile>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <nlohmann/json.hpp>

#include "app_identity.h"
#include "backend_supervisor.h"
#include "command_table.h"
#include "dock_visibility.h"
#include "launch_at_login.h"
#include "main_window.h"
#include "notifications.h"
#include "updater.h"
#include "url_opener.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

using nlohmann::json;

// The JSON text answered by commands that have nothing to tell.
const std::string kNull = "null";

QString resource_text(const QString& name) {
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::runtime_error("missing resource " + name.toStdString());
  }
  return QString::fromUtf8(file.readAll());
}

QWebEngineScript page_script(const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  // The scripts run before the page's own, so the page finds what they define as soon as it
  // starts.
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  // The page's own JavaScript world, the same one attach_to gives the channel; in an isolated
  // world the page could not see what the scripts define.
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

json update_answer(const std::optional<AvailableUpdate>& update) {
  // No update becomes a JSON null, which the page receives as a successful answer, not an error.
  if (!update) return nullptr;
  return json{
      {"version", update->version}, {"notes", update->notes}, {"pub_date", update->pub_date}};
}

}  // namespace

ShellBridge::ShellBridge(ShellServices services, QObject* parent)
    : QObject(parent), services_(std::move(services)) {
  setObjectName("tavrinShell");
}

// Workers hold `this` and use services_, so they must end before the object goes. Answers still
// queued at that point are dropped by Qt together with their receiver.
ShellBridge::~ShellBridge() { wait_for_blocking_work(); }

void ShellBridge::wait_for_blocking_work() { workers_.waitForDone(); }

void ShellBridge::attach_to(QWebEnginePage& page) {
  // The page is the channel's parent and deletes it; the bridge is only registered there and keeps
  // its own owner.
  auto* channel = new QWebChannel(&page);
  channel->registerObject(objectName(), this);
  page.setWebChannel(channel, QWebEngineScript::MainWorld);
  page.scripts().insert(page_script("qwebchannel", resource_text(":/qtwebchannel/qwebchannel.js")));
  page.scripts().insert(page_script("tavrin-desktop", resource_text(":/bridge_bootstrap.js")));
}

// Answers commands of run_now before it returns, and those of run_blocking later, so answers can
// arrive in another order than the calls; `call` tells them apart. An exception from the check or
// from run_now becomes a failed answer.
void ShellBridge::invoke(int call, const QString& command, const QString& arguments_json) {
  try {
    const CommandCall checked =
        check_command_call(command.toStdString(), arguments_json.toStdString());
    switch (checked.command) {
      case Command::restart_stale_backend:
        return run_blocking(call, [this] {
          services_.supervisor.restart_stale_backend_sync();
          return kNull;
        });
      case Command::update_check:
        return run_blocking(call, [this] { return check_for_update(); });
      case Command::update_download_and_install:
        return run_blocking(call, [this] { return download_and_install_update(); });
      default:
        emit settled(call, true, QString::fromStdString(run_now(checked)));
    }
  } catch (const std::exception& error) {
    emit settled(call, false, QString::fromUtf8(error.what()));
  }
}

std::string ShellBridge::run_now(const CommandCall& call) {
  switch (call.command) {
    case Command::show_main_window:
      services_.window.show_window();
      return kNull;
    case Command::hide_main_window:
      services_.window.hide();
      return kNull;
    case Command::set_keep_running:
      // The flag is stored alone, with no other data to publish along with it, so relaxed order is
      // enough.
      services_.keep_running.store(call.boolean("enabled"), std::memory_order_relaxed);
      return kNull;
    case Command::set_dock_visible:
      set_dock_visible(call.boolean("visible"));
      return kNull;
    case Command::quit_app:
      // Not quit(), which the main window refuses while keep_running is on.
      QCoreApplication::exit(0);
      // exit() returns here and the event loop ends only afterwards, so this answer is still
      // emitted.
      return kNull;
    case Command::os_notify:
      os_notify(call.text("title"), call.text("body"));
      return kNull;
    case Command::backend_connection:
      // The token is asked for on each call and not kept here, so the page gets the one the
      // supervisor holds now.
      return json{{"port", services_.backend_port}, {"token", services_.supervisor.current_token()}}
          .dump();
    case Command::app_version:
      return json(APP_VERSION).dump();
    case Command::autostart_is_enabled:
      return json(services_.launch_at_login.is_enabled()).dump();
    case Command::autostart_enable:
      services_.launch_at_login.enable();
      return kNull;
    case Command::autostart_disable:
      services_.launch_at_login.disable();
      return kNull;
    case Command::open_url:
      open_external_url(call.text("url"));
      return kNull;
    case Command::restart_app:
      services_.restart_app();
      return kNull;
    // The web view's notifications of the interface's origin are always allowed and shown as
    // native ones.
    case Command::notification_permission_granted:
      return json(true).dump();
    case Command::request_notification_permission:
      return json("granted").dump();
    // invoke sends these three to a worker; reaching them here ends in the throw below. As the
    // switch has no default, a compiler that checks enum switches can point out a command left
    // without a case.
    case Command::restart_stale_backend:
    case Command::update_check:
    case Command::update_download_and_install:
      break;
  }
  throw AppError("The command runs on a worker thread.");
}

// Runs `work` on a pool thread and settles `call` with its result or its error text. `work` must
// not touch the window or other objects bound to the main thread.
void ShellBridge::run_blocking(int call, std::function<std::string()> work) {
  workers_.start([this, call, work = std::move(work)] {
    bool ok = true;
    std::string payload;
    try {
      payload = work();
    } catch (const std::exception& error) {
      ok = false;
      payload = error.what();
    }
    // The queued connection runs the function on the bridge's thread, with its own copy of the
    // payload, since the worker's locals are gone by then.
    QMetaObject::invokeMethod(
        this,
        [this, call, ok, payload] { emit settled(call, ok, QString::fromStdString(payload)); },
        Qt::QueuedConnection);
  });
}

std::string ShellBridge::check_for_update() {
  return update_answer(services_.updater.check()).dump();
}

std::string ShellBridge::download_and_install_update() {
  UpdateProgress progress;
  progress.started = [this](std::optional<std::uint64_t> content_length) {
    emit_from_worker(
        "update-progress",
        json{{"event", "Started"},
             {"content_length", content_length ? json(*content_length) : json(nullptr)}});
  };
  progress.chunk = [this](std::uint64_t chunk_length) {
    emit_from_worker("update-progress",
                     json{{"event", "Progress"}, {"chunk_length", chunk_length}});
  };
  progress.finished = [this] { emit_from_worker("update-progress", json{{"event", "Finished"}}); };
  // Progress posted by this thread is queued before run_blocking queues the answer, so the page
  // sees it before `settled`.
  services_.updater.install_latest(progress);
  return kNull;
}

// The JSON is turned into text before queueing, so the queued function holds no reference to
// `payload`.
void ShellBridge::emit_from_worker(const QString& event, const nlohmann::json& payload) {
  QMetaObject::invokeMethod(
      this,
      [this, event, text = QString::fromStdString(payload.dump())] { emit emitted(event, text); },
      Qt::QueuedConnection);
}

}  // namespace tavrin
