/*
 * Turns a page's numbered call into a native command and sends the answer back as a signal with
 * the same number. A call passes the permission check, then JSON parsing, then RunCommand, and a
 * failure at either check rejects it. Separately, a listener count for each event decides whether
 * that event is emitted to the page.
 */
#include "desktop/shell/bridge.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtWebEngineCore/QWebEnginePage>

#include "base/log.h"
#include "desktop/shell/commands.h"
#include "desktop/shell/page_origin.h"
#include "desktop/shell/permissions.h"

namespace ostrel::desktop {

Bridge::Bridge(std::string label, QWebEnginePage& page, Shell& shell)
    : label_(std::move(label)), page_(&page), shell_(shell) {}

// Judged from the URL at the time of the call; once the page object is destroyed, page_ reads as
// null and the origin counts as remote.
bool Bridge::ShowsOwnContent() const {
  if (page_ == nullptr) return false;
  return IsPageOrigin(page_->url());
}

void Bridge::invoke(int call, const QString& command, const QString& arguments) {
  QPointer<Bridge> self(this);
  // Handlers copy the reply into their callbacks, so the flag sits behind a shared pointer: the
  // copies share it, and the first answer wins.
  auto answered_once = std::make_shared<bool>(false);
  Reply reply = [self, call, answered_once](Result<std::string> answer) {
    if (self == nullptr || std::exchange(*answered_once, true)) return;
    if (answer) {
      emit self->answered(call, true, QString::fromStdString(*answer));
    } else {
      const QJsonValue text(QString::fromStdString(answer.error().text()));
      emit self->answered(call, false, QString::fromStdString(JsonText(text)));
    }
  };

  const std::string name = command.toStdString();
  const ContentOrigin origin = ShowsOwnContent() ? ContentOrigin::kLocal : ContentOrigin::kRemote;
  if (auto refusal = RefusePermission(name, label_, origin)) {
    Log().Sub("shell").Warn("command refused",
                            {{"command", name},
                             {"window", label_},
                             {"page", page_ ? page_->url().toString().toStdString() : ""}});
    return reply(Fail(Error(*refusal)));
  }
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(arguments.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    return reply(Fail("{}: the arguments are not a JSON object", name));
  }
  RunCommand(shell_, Invocation{*this, name, document.object()}, std::move(reply));
}

void Bridge::Deliver(const std::string& event, const std::string& payload_json) {
  if (!listeners_.contains(event)) return;
  emit emitted(QString::fromStdString(event), QString::fromStdString(payload_json));
}

int Bridge::Listen(const std::string& event) {
  ++listeners_[event];
  return next_listener_++;
}

void Bridge::Unlisten(const std::string& event) {
  auto found = listeners_.find(event);
  // Two listeners need two removals: the count goes 2, 1, 0, and at 0 the entry must go, since
  // Deliver tests only that it exists.
  if (found != listeners_.end() && --found->second <= 0) listeners_.erase(found);
}

}  // namespace ostrel::desktop
