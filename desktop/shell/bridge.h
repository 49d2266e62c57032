#pragma once

// The native side of the page bridge (bridge.js): one object per window, published on that
// window's web channel as "shell". Every invocation is checked here, not in the page: it must come
// from the shell's own origin as the page stands at that moment (a page that navigated itself to
// about:blank keeps the channel, and loses every command), and a facility command must be granted
// to this window.

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <functional>
#include <map>
#include <string>

#include "base/error.h"

class QWebEnginePage;

namespace ostrel::desktop {

class Shell;

class Bridge : public QObject {
  Q_OBJECT

 public:
  Bridge(std::string label, QWebEnginePage& page, Shell& shell);

  const std::string& label() const { return label_; }

  // Sends `event` to this window's page if it listens to it.
  void Deliver(const std::string& event, const std::string& payload_json);

  // The event commands, which keep their state here.
  int Listen(const std::string& event);
  void Unlisten(const std::string& event);

  // Answers the call with JSON text, or rejects it with an error's text; later answers to the
  // same call are dropped. Safe after the page has gone.
  using Reply = std::function<void(Result<std::string>)>;

 public slots:
  void invoke(int call, const QString& command, const QString& arguments);

 signals:
  void answered(int call, bool ok, const QString& json);
  void emitted(const QString& event, const QString& payload_json);

 private:
  bool ShowsOwnContent() const;

  const std::string label_;
  QPointer<QWebEnginePage> page_;
  Shell& shell_;
  int next_listener_ = 1;
  std::map<std::string, int> listeners_;  // event -> number of listeners in the page
};

}  // namespace ostrel::desktop
