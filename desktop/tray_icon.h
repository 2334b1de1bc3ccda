// The menu-bar icon "main-tray": the app's icon with the tooltip "Sennaro" and a menu of two
// items, "Open Sennaro" and "Quit Sennaro". A left click shows the window; the menu opens on a
// right click only.
#pragma once

#include <QSystemTrayIcon>

class QMenu;

namespace tavrin {

class MainWindow;

class TrayIcon final : public QSystemTrayIcon {
 public:
  TrayIcon(MainWindow& window, QObject* parent);
  ~TrayIcon() override;

 private:
  void on_activated(ActivationReason reason);

  MainWindow& window_;
  // A menu has no parent object; the icon owns it.
  QMenu* menu_;
};

}  // namespace tavrin
