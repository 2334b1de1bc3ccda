// Serves the web interface compiled into the program (Qt resources under ":/ui") at
// tavrin://localhost/, so nothing is loaded from disk at run time. Every HTML page gets the
// app's content-security policy on the way out.
#pragma once

#include <QWebEngineUrlSchemeHandler>

namespace tavrin {

// The interface's start page.
inline constexpr const char* INTERFACE_URL = "tavrin://localhost/index.html";

// Declares the scheme to the web engine as a secure, CORS-enabled host scheme. Must run before
// the QApplication is made.
void register_ui_scheme();

class UiSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  // `backend_port`: the one port the pages may connect to.
  UiSchemeHandler(int backend_port, QObject* parent);

  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  int backend_port_;
};

}  // namespace tavrin
