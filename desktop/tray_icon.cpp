#include "tray_icon.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>

#include "main_window.h"

namespace tavrin {

TrayIcon::TrayIcon(MainWindow& window, QObject* parent)
    : QSystemTrayIcon(QApplication::windowIcon(), parent), window_(window), menu_(new QMenu) {
  setObjectName("main-tray");
  setToolTip("Sennaro");
  QAction* open = menu_->addAction("Open Sennaro");
  open->setObjectName("open");
  QAction* quit = menu_->addAction("Quit Sennaro");
  quit->setObjectName("quit");
  connect(open, &QAction::triggered, this, [this] { window_.show_window(); });
  // exit(), not quit(): quit() first asks the windows to close, which the main window refuses
  // while keep_running is on.
  connect(quit, &QAction::triggered, this, [] { QCoreApplication::exit(0); });
  connect(this, &QSystemTrayIcon::activated, this, &TrayIcon::on_activated);
  // Not setContextMenu(): on macOS a status item with a menu opens it on every click, the left one
  // too, which must show the window instead.
  show();
}

TrayIcon::~TrayIcon() { delete menu_; }

void TrayIcon::on_activated(ActivationReason reason) {
  if (reason == Trigger) window_.show_window();
  if (reason == Context) menu_->popup(QCursor::pos());
}

}  // namespace tavrin
