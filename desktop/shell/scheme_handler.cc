/*
 * Connects the engine's requests for the shell's scheme to the asset table. The scheme is
 * registered once up front; after that each request is checked for host and method, reduced to its
 * path and query, answered by AnswerAssetRequest and sent back through a buffer.
 */
#include "desktop/shell/scheme_handler.h"

#include <QtCore/QBuffer>
#include <QtWebEngineCore/QWebEngineUrlRequestJob>
#include <QtWebEngineCore/QWebEngineUrlScheme>

#include "base/random.h"
#include "desktop/shell/answer.h"
#include "desktop/shell/config.h"

namespace ostrel::desktop {

void RegisterAssetScheme() {
  QWebEngineUrlScheme scheme(QByteArray(kAssetScheme.data(), kAssetScheme.size()));
  // Host syntax gives the URLs a host part, which requestStarted compares.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure, so that the pages count as a secure context; CORS-enabled, so that module scripts
  // load from it.
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

AssetSchemeHandler::AssetSchemeHandler(const AssetTable& table, std::string policy, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), table_(table), policy_(std::move(policy)) {}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QLatin1String(kAssetHost.data(), kAssetHost.size())) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // Keeps the percent-encoding: a URL with path /a%20b and query x=1 becomes /a%20b?x=1.
  QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority);
  if (target.isEmpty()) target = "/";
  AssetAnswer answer = AnswerAssetRequest(
      table_, std::string_view(target.constData(), static_cast<std::size_t>(target.size())),
      policy_, [] {
        // Eight fresh random bytes on every call, so no number is carried over between requests.
        std::uint64_t number = 0;
        FillRandom(std::span(reinterpret_cast<std::uint8_t*>(&number), sizeof number));
        return number;
      });
  // The job owns the buffer, because the engine goes on reading it after this method has returned;
  // setData copies the bytes, so the answer itself may go.
  auto* body = new QBuffer(job);
  body->setData(answer.body.data(), static_cast<qsizetype>(answer.body.size()));
  body->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(answer.content_type), body);
}

}  // namespace ostrel::desktop
