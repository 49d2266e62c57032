#include "desktop/shell/page_origin.h"

#include "desktop/shell/config.h"

namespace ostrel::desktop {
namespace {

QUrl Origin() {
  const std::string_view origin = kDevelopmentBuild ? kDevelopmentUrl : kAssetOrigin;
  return QUrl(QString::fromUtf8(origin.data(), static_cast<qsizetype>(origin.size())));
}

}  // namespace

QUrl PageUrl(std::string_view page) {
  // The entry page is the origin's root, where the console's router expects to start.
  const QString path =
      page == "index.html"
          ? QStringLiteral("/")
          : "/" + QString::fromUtf8(page.data(), static_cast<qsizetype>(page.size()));
  QUrl url = Origin();
  url.setPath(path);
  return url;
}

bool IsPageOrigin(const QUrl& url) {
  const QUrl origin = Origin();
  return url.scheme() == origin.scheme() && url.host() == origin.host() &&
         url.port() == origin.port();
}

}  // namespace ostrel::desktop
