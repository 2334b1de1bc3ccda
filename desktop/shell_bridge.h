// The command bridge: the object the page reaches over QWebChannel, and the scripts that give the
// page window.tavrinDesktop. Every call is checked against the command table before anything
// runs; commands that block (the backend recovery, updates) run on a worker thread so the window
// stays responsive, and all answers and events reach the page from the main thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include <QObject>
#include <QThreadPool>
#include <nlohmann/json_fwd.hpp>

class QWebEnginePage;

namespace tavrin {

class BackendSupervisor;
class LaunchAtLogin;
class MainWindow;
class Updater;
struct CommandCall;

// What the commands act on; all of it outlives the bridge.
struct ShellServices {
  MainWindow& window;
  std::atomic<bool>& keep_running;
  BackendSupervisor& supervisor;
  int backend_port;
  const LaunchAtLogin& launch_at_login;
  Updater& updater;
  // Ends the app and starts it again.
  std::function<void()> restart_app;
};

class ShellBridge final : public QObject {
  Q_OBJECT

 public:
  ShellBridge(ShellServices services, QObject* parent);
  ~ShellBridge() override;

  // Gives `page` the bridge and window.tavrinDesktop, from its next document on.
  void attach_to(QWebEnginePage& page);
  // Returns once the commands running on worker threads have ended.
  void wait_for_blocking_work();

 public slots:
  // The page's one entry: `arguments_json` is the text of the arguments object. The answer comes
  // as `settled` with the same `call`.
  void invoke(int call, const QString& command, const QString& arguments_json);

 signals:
  // `payload`: the answer as JSON text when `ok`, else the error text.
  void settled(int call, bool ok, const QString& payload);
  void emitted(const QString& event, const QString& payload);

 private:
  // The answer as JSON text; throws with the error text.
  std::string run_now(const CommandCall& call);
  void run_blocking(int call, std::function<std::string()> work);
  std::string check_for_update();
  std::string download_and_install_update();
  void emit_from_worker(const QString& event, const nlohmann::json& payload);

  ShellServices services_;
  QThreadPool workers_;
};

}  // namespace tavrin
