#pragma once

// The commands that pages invoke: the shell's own (secrets, boot failures, retry, supervision)
// and the facility commands that the grant admits. The bridge has checked the origin and the
// grant before a command runs here. Runs on the GUI thread.

#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

#include <string>

#include "desktop/shell/bridge.h"

namespace ostrel::desktop {

class Shell;

struct Invocation {
  Bridge& bridge;
  std::string command;
  QJsonObject arguments;
};

// Runs the command and answers through `reply`, at once or later. A granted facility command
// that the shell does not implement fails with "unsupported: <command>".
void RunCommand(Shell& shell, const Invocation& invocation, Bridge::Reply reply);

// The compact JSON text of any value, null included.
std::string JsonText(const QJsonValue& value);

}  // namespace ostrel::desktop
