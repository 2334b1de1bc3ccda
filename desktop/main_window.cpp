/*
 * Fills a top-level window with a web view of the given page, and decides at each close request,
 * from a flag owned by the caller, whether to hide or to close.
 */
#include "main_window.h"

#include <QCloseEvent>
#include <QVBoxLayout>
#include <QWebEngineView>

namespace tavrin {

MainWindow::MainWindow(QWebEnginePage* page, const std::atomic<bool>& keep_running)
    : keep_running_(keep_running), view_(new QWebEngineView(this)) {
  setObjectName("main");
  setWindowTitle("Sennaro");
  resize(1180, 820);
  setMinimumSize(980, 720);
  // The view does not take ownership, so the page must outlive this window.
  view_->setPage(page);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);
}

void MainWindow::show_window() {
  show();
  // Clears only the minimized bit, so a maximized window comes back maximized.
  setWindowState(windowState() & ~Qt::WindowMinimized);
  raise();
  activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (keep_running_.load(std::memory_order_relaxed)) {
    event->ignore();
    hide();
    return;
  }
  event->accept();
}

}  // namespace tavrin
