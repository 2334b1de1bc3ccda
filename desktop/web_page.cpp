/*
 * Keeps the page on the interface's origin by comparing requested addresses with the one stored at
 * construction. Refused main-frame navigations and requests for new windows both end in the same
 * hand-over to the user's default apps, which drops addresses of other schemes.
 */
#include "web_page.h"

#include <cstdio>
#include <exception>

#include <QWebEngineNewWindowRequest>

#include "url_opener.h"

namespace tavrin {

WebPage::WebPage(QWebEngineProfile* profile, const QUrl& interface_url, QObject* parent)
    : QWebEnginePage(profile, parent),
      interface_origin_(
          interface_url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)) {
  connect(
      this, &QWebEnginePage::newWindowRequested, this,
      [this](QWebEngineNewWindowRequest& request) { hand_to_default_app(request.requestedUrl()); });
  connect(this, &QWebEnginePage::featurePermissionRequested, this, &WebPage::answer_permission);
}

bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool is_main_frame) {
  if (is_interface_origin(url)) return true;
  // A frame's own moves are never the user's choice of a link; the policy forbids frames anyway.
  if (is_main_frame) hand_to_default_app(url);
  return false;
}

// Never a window inside the app: the request's address has already gone to newWindowRequested.
QWebEnginePage* WebPage::createWindow(WebWindowType) { return nullptr; }

bool WebPage::is_interface_origin(const QUrl& url) const {
  return url.scheme() == interface_origin_.scheme() && url.host() == interface_origin_.host() &&
         url.port() == interface_origin_.port();
}

void WebPage::hand_to_default_app(const QUrl& url) const {
  const std::string address = url.toString(QUrl::FullyEncoded).toStdString();
  // Tested first so that a refused scheme stays silent; open_external_url would throw and the
  // message would be printed.
  if (!is_openable_url(address)) return;
  // This runs inside Qt callbacks, which exceptions must not pass through, so a failure is only
  // printed.
  try {
    open_external_url(address);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
  }
}

void WebPage::answer_permission(const QUrl& origin, Feature feature) {
  const bool granted = feature == Notifications && is_interface_origin(origin);
  setFeaturePermission(origin, feature, granted ? PermissionGrantedByUser : PermissionDeniedByUser);
}

}  // namespace tavrin
