#pragma once

// Links of the shell's own scheme ("ostrel:…"). On Linux the system starts a second shell process
// with the link as its argument; that process hands the link to the running shell over a local
// socket and exits before it touches any sidecar. On macOS links arrive as QFileOpenEvent.

#include <QtCore/QObject>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLocalServer;

namespace ostrel::desktop {

// The arguments that are links of the scheme, in order. Others are ignored.
std::vector<std::string> LinksIn(const std::vector<std::string>& arguments);

// Whether a shell already runs for this user; if so it has been given `links` (possibly none).
bool HandToRunningShell(const std::vector<std::string>& links);

// Takes links from later starts and from the system, and hands them to `deliver` on the GUI
// thread. Create after QApplication.
class LinkReceiver : public QObject {
 public:
  explicit LinkReceiver(std::function<void(std::vector<std::string>)> deliver);
  ~LinkReceiver() override;

  // Starts listening for later starts; fails only when the socket cannot be made.
  bool Listen();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void(std::vector<std::string>)> deliver_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace ostrel::desktop
