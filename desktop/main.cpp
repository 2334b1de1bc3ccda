// tavrin: the desktop app. Builds the window (hidden) and starts loading the interface, then runs
// the setup in order: launch at login, the backend, the tray icon. On exit the backend is stopped.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <QApplication>
#include <QIcon>
#include <QProcess>
#include <QWebEngineNotification>
#include <QWebEngineProfile>

#include "app_identity.h"
#include "backend_supervisor.h"
#include "bundle_install.h"
#include "launch_at_login.h"
#include "main_window.h"
#include "notifications.h"
#include "paths.h"
#include "platform/process_runner.h"
#include "platform/self_executable.h"
#include "shell_bridge.h"
#include "tray_icon.h"
#include "ui_scheme_handler.h"
#include "updater.h"
#include "updater_settings.h"
#include "web_page.h"

namespace tavrin {
namespace {

QtMessageHandler qt_default_handler = nullptr;

// Qt ends the process on a fatal message (no display, no platform plugin): say first what failed.
void report_fatal_messages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    std::fprintf(stderr, "error while running Tavrin: %s\n", text.toLocal8Bit().constData());
  }
  if (qt_default_handler) qt_default_handler(type, context, text);
}

// The development server of the interface instead of the embedded files, for live reloading.
bool uses_development_server() {
  const char* setting = std::getenv("TAVRIN_UI_DEV_SERVER");
  return setting && std::string(setting) == "1";
}

// TAVRIN_DATA_DIR, a development setting shared with the backend, moves the data directory that
// the app prepares and hands to its backend.
std::filesystem::path data_directory() {
  const char* configured = std::getenv("TAVRIN_DATA_DIR");
  if (configured && *configured) return std::filesystem::absolute(expand_home(configured));
  return application_data_directory();
}

QUrl interface_url() {
  return QUrl(uses_development_server() ? "http://localhost:1420/" : INTERFACE_URL);
}

std::unique_ptr<QWebEngineProfile> make_profile(int backend_port) {
  auto profile = std::make_unique<QWebEngineProfile>("main");
  profile->installUrlSchemeHandler("tavrin", new UiSchemeHandler(backend_port, profile.get()));
  profile->setNotificationPresenter([](std::unique_ptr<QWebEngineNotification> notification) {
    os_notify(notification->title().toStdString(), notification->message().toStdString());
  });
  return profile;
}

// A failed setup step ends the app before its window is shown.
int setup_failed(const std::exception& error) {
  std::fprintf(stderr, "%s\n", error.what());
  return EXIT_FAILURE;
}

// The bundle that an update replaced is kept until the new one has started, which is now.
void remove_leftovers_of_last_update() {
  try {
    remove_update_leftovers(running_app_updater_settings().bundle_path);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
  }
}

void set_identity(QApplication& app) {
  app.setApplicationName(QString::fromUtf8(PRODUCT_NAME.data(), PRODUCT_NAME.size()));
  app.setApplicationVersion(QString::fromUtf8(APP_VERSION.data(), APP_VERSION.size()));
  app.setWindowIcon(QIcon(":/icons/mirolet.png"));
}

int run(QApplication& app) {
  set_identity(app);
  std::atomic<bool> keep_running{true};
  bool restart_requested = false;
  const int backend_port = service_port();
  SupervisorSettings supervision;
  supervision.find_data_directory = data_directory;
  try {
    supervision.backend_executable = bundled_backend_executable();
  } catch (const std::exception& error) {
    return setup_failed(error);
  }
  PosixProcessRunner runner;
  BackendSupervisor supervisor(runner, std::move(supervision));
  const LaunchAtLogin launch_at_login(current_executable_path());
  Updater updater(running_app_updater_settings());

  // Destroyed in reverse order: the window before its page, the page before its profile.
  const std::unique_ptr<QWebEngineProfile> profile = make_profile(backend_port);
  const QUrl start_page = interface_url();
  WebPage page(profile.get(), start_page, nullptr);
  MainWindow window(&page, keep_running);
  ShellBridge bridge({window, keep_running, supervisor, backend_port, launch_at_login, updater,
                      [&restart_requested] {
                        restart_requested = true;
                        QCoreApplication::exit(0);
                      }},
                     nullptr);
  bridge.attach_to(page);
  // The interface starts loading before the backend; its readiness wait covers the gap.
  page.load(start_page);

  std::unique_ptr<TrayIcon> tray;
  try {
    supervisor.track_backend(supervisor.spawn_backend());
    tray = std::make_unique<TrayIcon>(window, nullptr);
  } catch (const std::exception& error) {
    return setup_failed(error);
  }
  remove_leftovers_of_last_update();

  const int status = app.exec();
  supervisor.stop_backend();
  // A recovery still running may start one more backend before it gives up.
  bridge.wait_for_blocking_work();
  supervisor.stop_backend();
  if (restart_requested) QProcess::startDetached(QCoreApplication::applicationFilePath(), {});
  return status;
}

}  // namespace
}  // namespace tavrin

int main(int argc, char* argv[]) {
  tavrin::qt_default_handler = qInstallMessageHandler(tavrin::report_fatal_messages);
  tavrin::register_ui_scheme();
  QApplication app(argc, argv);
  try {
    return tavrin::run(app);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "error while running Tavrin: %s\n", error.what());
    return EXIT_FAILURE;
  }
}
