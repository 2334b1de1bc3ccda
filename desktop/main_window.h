// The one window, "main": the web interface in a web view. Created hidden; only the interface (or
// the user, through the tray icon) shows it. A close request hides it while keep_running is set,
// so the app goes on in the menu bar; otherwise the window closes and the app ends.
#pragma once

#include <atomic>

#include <QWidget>

class QWebEnginePage;
class QWebEngineView;

namespace tavrin {

class MainWindow final : public QWidget {
 public:
  MainWindow(QWebEnginePage* page, const std::atomic<bool>& keep_running);

  // Shows the window, un-minimises it and gives it the keyboard focus.
  void show_window();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  const std::atomic<bool>& keep_running_;
  QWebEngineView* view_;
};

}  // namespace tavrin
