// The page of the main window, and the one place that decides where it may go. It stays on the
// interface's own origin; web, e-mail and telephone addresses go to the user's default apps
// instead, anything else (file, javascript, data, ...) is refused silently, and no new window
// ever opens inside the app. Only the interface's origin may post notifications.
#pragma once

#include <QUrl>
#include <QWebEnginePage>

namespace tavrin {

class WebPage final : public QWebEnginePage {
 public:
  // `interface_url`: the interface's start page; its origin is the only one the page may show.
  WebPage(QWebEngineProfile* profile, const QUrl& interface_url, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;

 private:
  bool is_interface_origin(const QUrl& url) const;
  void hand_to_default_app(const QUrl& url) const;
  void answer_permission(const QUrl& origin, Feature feature);

  QUrl interface_origin_;
};

}  // namespace tavrin
