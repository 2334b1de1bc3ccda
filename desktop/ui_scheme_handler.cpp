/*
 * Answers the web engine's requests for the interface from the program's resources. requestStarted
 * accepts GET only, maps the address to a resource name, takes the type from the file extension
 * and adds the policy to HTML before replying. Each refusal must fail the job and return, since a
 * job gets one outcome.
 */
#include "ui_scheme_handler.h"

#include <string>

#include <QBuffer>
#include <QFile>
#include <QMimeDatabase>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "content_security_policy.h"

namespace tavrin {
namespace {

constexpr const char* kScheme = "tavrin";
constexpr const char* kHost = "localhost";

// The resource behind `url`, or an empty name when the address is not one of ours. Resource
// paths are looked up, never joined onto a folder, so ".." cannot leave the interface.
QString resource_name(const QUrl& url) {
  if (url.host() != kHost) return {};
  // Decoded before the checks, so a "%2e%2e" is seen as "..".
  const QString path = url.path(QUrl::FullyDecoded);
  if (!path.startsWith('/') || path.contains("/../") || path.endsWith("/..")) return {};
  // "/app.js" becomes ":/ui/app.js", and the bare "/" the start page.
  return ":/ui" + (path == "/" ? QString("/index.html") : path);
}

}  // namespace

void register_ui_scheme() {
  QWebEngineUrlScheme scheme(kScheme);
  // Addresses of this kind have a host but no port or user name.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

UiSchemeHandler::UiSchemeHandler(int backend_port, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), backend_port_(backend_port) {}

void UiSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const QString name = resource_name(job->requestUrl());
  QFile file(name);
  if (name.isEmpty() || !file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const QString type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension).name();
  QByteArray content = file.readAll();
  if (type == "text/html") {
    content = QByteArray::fromStdString(
        with_content_security_policy(content.toStdString(), backend_port_));
  }
  // The engine reads the buffer after this method has returned, so it cannot live on the stack; as
  // the job's child it is deleted with the job.
  auto* body = new QBuffer(job);
  body->setData(content);
  job->reply(type.toUtf8(), body);
}

}  // namespace tavrin
