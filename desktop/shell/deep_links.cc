/*
 * Carries links of the shell's scheme to one callback from two sources: later processes, over a
 * local socket, and the system, as file-open events. A later process sends one link per line and
 * closes; the receiver gathers the bytes until the disconnect and only then splits them. LinksIn
 * filters both paths, so the limits on count and length and the scheme check hold whichever way a
 * link came.
 */
#include "desktop/shell/deep_links.h"

#include <QtCore/QStandardPaths>
#include <QtCore/QUrl>
#include <QtGui/QFileOpenEvent>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>
#include <QtWidgets/QApplication>

#include "base/log.h"
#include "desktop/shell/config.h"

namespace ostrel::desktop {
namespace {

constexpr std::size_t kMaxLinkSize = 8192;
constexpr std::size_t kMaxLinks = 16;
// Room for 16 links of 8192 bytes, each with its newline: 16 * 8193 = 131088 bytes.
constexpr qint64 kMaxHandOver = kMaxLinks * (kMaxLinkSize + 1);

bool IsLink(const std::string& text) {
  if (text.size() > kMaxLinkSize) return false;
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  return url.isValid() &&
         url.scheme().compare(QLatin1String(kDeepLinkScheme.data(), kDeepLinkScheme.size()),
                              Qt::CaseInsensitive) == 0;
}

// A socket in the user's runtime folder, which only this user can enter: in a shared folder such as
// /tmp another user could listen first under the name and be handed the links.
QString ServerName() {
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + "/" +
         QString::fromUtf8(kIdentifier.data(), kIdentifier.size()) + ".links";
}

std::vector<std::string> LinesToLinks(const QByteArray& bytes) {
  std::vector<std::string> lines;
  // The newline after the last link leaves an empty last piece, which has no scheme and is dropped
  // by LinksIn.
  for (const QByteArray& line : bytes.split('\n')) lines.push_back(line.toStdString());
  return LinksIn(lines);
}

}  // namespace

std::vector<std::string> LinksIn(const std::vector<std::string>& arguments) {
  std::vector<std::string> links;
  for (const std::string& argument : arguments) {
    // Links past the sixteenth are dropped; the earlier ones are kept.
    if (links.size() < kMaxLinks && IsLink(argument)) links.push_back(argument);
  }
  return links;
}

bool HandToRunningShell(const std::vector<std::string>& links) {
  QLocalSocket socket;
  socket.connectToServer(ServerName());
  if (!socket.waitForConnected(1000)) return false;
  QByteArray message;
  for (const std::string& link : links) message += QByteArray::fromStdString(link) + '\n';
  socket.write(message);
  socket.waitForBytesWritten(2000);
  socket.disconnectFromServer();
  // The socket may have closed already; only one that is still closing is waited for.
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
  return true;
}

LinkReceiver::LinkReceiver(std::function<void(std::vector<std::string>)> deliver)
    : deliver_(std::move(deliver)) {
  // The filter sits on the application object, so qApp must exist by now.
  qApp->installEventFilter(this);
}

LinkReceiver::~LinkReceiver() {
  qApp->removeEventFilter(this);
  if (server_) server_->close();
}

bool LinkReceiver::Listen() {
  server_ = std::make_unique<QLocalServer>();
  // Must be set before listen, which applies it to the socket it makes.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  const QString name = ServerName();
  // No shell answered on it, so a socket file left there is stale.
  QLocalServer::removeServer(name);
  if (!server_->listen(name)) {
    Log().Sub("shell").Error("cannot listen for links",
                             {{"error", server_->errorString().toStdString()}});
    return false;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      // Both handlers below share this buffer; it lives until their connections are gone.
      auto buffer = std::make_shared<QByteArray>();
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] {
        *buffer += socket->readAll();
        // The abort also leads to the disconnected handler, whose size check then drops the whole
        // message.
        if (buffer->size() > kMaxHandOver) socket->abort();
      });
      QObject::connect(socket, &QLocalSocket::disconnected, this, [this, socket, buffer] {
        *buffer += socket->readAll();
        socket->deleteLater();
        if (buffer->size() <= kMaxHandOver) deliver_(LinesToLinks(*buffer));
      });
    }
  });
  return true;
}

bool LinkReceiver::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FileOpen) {
    const QUrl url = static_cast<QFileOpenEvent*>(event)->url();
    auto links = LinksIn({url.toString().toStdString()});
    if (!links.empty()) {
      deliver_(std::move(links));
      return true;
    }
  }
  // A file-open event that holds no link is passed on like other events.
  return QObject::eventFilter(watched, event);
}

}  // namespace ostrel::desktop
