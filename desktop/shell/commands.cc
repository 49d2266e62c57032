/*
 * Maps command names to handlers and runs the one a page has called. RunCommand looks the name up
 * in a sorted table; the handler reads its arguments from the invocation's JSON object, works
 * through the shell, the platform layer or Qt, and answers through the reply with JSON text or an
 * error. Secret and dialog handlers give a copy of the reply to a callback, which answers in their
 * place. No state is kept here: listeners live in the bridge, and secrets, windows and start links
 * are reached through the shell.
 */
#include "desktop/shell/commands.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtGui/QWindow>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QWidget>

#include <algorithm>

#include "base/text.h"
#include "desktop/platform/platform.h"
#include "desktop/shell/config.h"
#include "desktop/shell/shell.h"

namespace ostrel::desktop {
namespace {

using Reply = Bridge::Reply;
using Handler = void (*)(Shell&, const Invocation&, const Reply&);

// The value goes out as JSON, so a string arrives quoted and escaped. AnswerNull serves both for
// "done" and for "nothing there".
void Answer(const Reply& reply, const QJsonValue& value) { reply(JsonText(value)); }
void AnswerNull(const Reply& reply) { reply(std::string("null")); }

// A missing argument reads as undefined and so fails the same test as a number or null; an empty
// string passes. Nothing is converted, so 5 is refused rather than read as "5".
Result<std::string> TextArgument(const QJsonObject& arguments, const char* name) {
  const QJsonValue value = arguments.value(QLatin1String(name));
  if (!value.isString()) return Fail("the argument \"{}\" must be a string", name);
  return value.toString().toStdString();
}

QWidget* WindowOf(Shell& shell, const Invocation& invocation) {
  return shell.WindowOf(invocation.bridge);
}

// --- The shell's own commands ---------------------------------------------------------------

void SecretGet(Shell& shell, const Invocation& invocation, const Reply& reply) {
  auto key = TextArgument(invocation.arguments, "key");
  if (!key) return reply(Fail(key.error()));
  // The callback holds its own copy of the reply, because the handler's reference need not outlive
  // this call.
  shell.keychain().Get(*key, [reply](Result<std::optional<std::string>> secret) {
    if (!secret) return reply(Fail(secret.error()));
    // A keychain failure rejects the call, a key with nothing stored answers null, and a stored
    // secret answers a string, which keeps an empty secret apart from an absent one.
    if (!*secret) return AnswerNull(reply);
    Answer(reply, QString::fromStdString(**secret));
  });
}

void SecretSet(Shell& shell, const Invocation& invocation, const Reply& reply) {
  auto key = TextArgument(invocation.arguments, "key");
  if (!key) return reply(Fail(key.error()));
  // Both arguments are checked before the keychain is touched, so a bad value leaves the stored
  // secret as it was.
  auto value = TextArgument(invocation.arguments, "value");
  if (!value) return reply(Fail(value.error()));
  shell.keychain().Set(*key, *value, [reply](Result<void> done) {
    if (!done) return reply(Fail(done.error()));
    AnswerNull(reply);
  });
}

void SecretDelete(Shell& shell, const Invocation& invocation, const Reply& reply) {
  auto key = TextArgument(invocation.arguments, "key");
  if (!key) return reply(Fail(key.error()));
  shell.keychain().Delete(*key, [reply](Result<void> done) {
    if (!done) return reply(Fail(done.error()));
    AnswerNull(reply);
  });
}

void BootFailures(Shell& shell, const Invocation&, const Reply& reply) {
  // The test comes first because the function may not be set; its result goes out without a pass
  // through JsonText, so it has to be JSON text already.
  if (!shell.supervision().boot_failures) return reply(Fail("the readiness gate is not set up"));
  reply(shell.supervision().boot_failures());
}

void RetryBoot(Shell& shell, const Invocation&, const Reply&) {
  shell.RequestExit(0, /*restart=*/true);  // no answer reaches the page
}

void SupervisionState(Shell& shell, const Invocation&, const Reply& reply) {
  if (!shell.supervision().supervision_state) {
    return reply(Fail("the supervision monitor is not set up"));
  }
  reply(shell.supervision().supervision_state());
}

// --- Facility commands ------------------------------------------------------------------------

void AppName(Shell&, const Invocation&, const Reply& reply) {
  Answer(reply, QString::fromUtf8(kProductName.data(), kProductName.size()));
}
void AppVersion(Shell&, const Invocation&, const Reply& reply) {
  Answer(reply, QString::fromUtf8(kVersion.data(), kVersion.size()));
}
void AppIdentifier(Shell&, const Invocation&, const Reply& reply) {
  Answer(reply, QString::fromUtf8(kIdentifier.data(), kIdentifier.size()));
}
void FrameworkVersion(Shell&, const Invocation&, const Reply& reply) {
  Answer(reply, QString::fromLatin1(qVersion()));
}
void SupportsMultipleWindows(Shell&, const Invocation&, const Reply& reply) { Answer(reply, true); }

void EventListen(Shell&, const Invocation& invocation, const Reply& reply) {
  auto event = TextArgument(invocation.arguments, "event");
  if (!event) return reply(Fail(event.error()));
  Answer(reply, invocation.bridge.Listen(*event));
}

void EventUnlisten(Shell&, const Invocation& invocation, const Reply& reply) {
  auto event = TextArgument(invocation.arguments, "event");
  if (!event) return reply(Fail(event.error()));
  invocation.bridge.Unlisten(*event);
  AnswerNull(reply);
}

void EventEmit(Shell& shell, const Invocation& invocation, const Reply& reply) {
  auto event = TextArgument(invocation.arguments, "event");
  if (!event) return reply(Fail(event.error()));
  std::optional<std::string> target;
  // One handler serves both names: "plugin:event|emit_to" ends this way and must name a target,
  // while "plugin:event|emit" passes on no target.
  if (invocation.command.ends_with("emit_to")) {
    auto label = TextArgument(invocation.arguments, "target");
    if (!label) return reply(Fail(label.error()));
    target = *label;
  }
  shell.Emit(*event, JsonText(invocation.arguments.value("payload")), target);
  AnswerNull(reply);
}

void WindowTitle(Shell& shell, const Invocation& invocation, const Reply& reply) {
  Answer(reply, WindowOf(shell, invocation)->windowTitle());
}

void WindowIsMaximized(Shell& shell, const Invocation& invocation, const Reply& reply) {
  Answer(reply, WindowOf(shell, invocation)->isMaximized());
}

void WindowIsVisible(Shell& shell, const Invocation& invocation, const Reply& reply) {
  Answer(reply, WindowOf(shell, invocation)->isVisible());
}

void WindowIsFocused(Shell& shell, const Invocation& invocation, const Reply& reply) {
  Answer(reply, WindowOf(shell, invocation)->isActiveWindow());
}

void WindowInnerSize(Shell& shell, const Invocation& invocation, const Reply& reply) {
  QWidget* window = WindowOf(shell, invocation);
  // Qt sizes are in device-independent pixels and the answer is in physical ones, so 801 by 600 at
  // a ratio of 1.25 gives 1001 by 750 after rounding.
  const qreal scale = window->devicePixelRatioF();
  Answer(reply, QJsonObject{{"width", qRound(window->width() * scale)},
                            {"height", qRound(window->height() * scale)}});
}

void WindowScaleFactor(Shell& shell, const Invocation& invocation, const Reply& reply) {
  Answer(reply, WindowOf(shell, invocation)->devicePixelRatioF());
}

void WindowStartDragging(Shell& shell, const Invocation& invocation, const Reply& reply) {
  QWidget* window = WindowOf(shell, invocation);
  // A widget has no window handle before its native window exists, and startSystemMove returns
  // false where the platform does not support it; both reject the call, so the page can tell that
  // no drag began.
  if (window->windowHandle() == nullptr || !window->windowHandle()->startSystemMove()) {
    return reply(Fail("the window system does not let the window be moved now"));
  }
  AnswerNull(reply);
}

void WindowToggleMaximize(Shell& shell, const Invocation& invocation, const Reply& reply) {
  QWidget* window = WindowOf(shell, invocation);
  if (window->isMaximized()) {
    window->showNormal();
  } else {
    window->showMaximized();
  }
  AnswerNull(reply);
}

void WindowSetBadgeCount(Shell&, const Invocation& invocation, const Reply& reply) {
  const QJsonValue count = invocation.arguments.value("count");
  // Null and a missing count both clear the badge; 0 is passed on as a number.
  if (count.isNull() || count.isUndefined()) {
    platform::SetBadgeCount(std::nullopt);
  } else if (count.isDouble() && count.toDouble() >= 0 &&
             count.toDouble() == static_cast<double>(count.toInteger())) {
    platform::SetBadgeCount(count.toInteger());
  } else {
    // toInteger gives 0 for a number that is not whole, so 2.5 is compared with 0 and ends here,
    // as does -1, while 3 equals its integer form and is set above.
    return reply(Fail("the badge count must be a whole number of at least 0, or null"));
  }
  AnswerNull(reply);
}

void DialogOpen(Shell& shell, const Invocation& invocation, const Reply& reply) {
  // Absent or mistyped options fall back to defaults: toObject gives an empty object, toBool false
  // and toString an empty string, so a call without options asks for one existing file.
  const QJsonObject options = invocation.arguments.value("options").toObject();
  const bool directory = options.value("directory").toBool();
  const bool multiple = options.value("multiple").toBool();
  auto* dialog = new QFileDialog(WindowOf(shell, invocation), options.value("title").toString(),
                                 options.value("defaultPath").toString());
  // The handler keeps no pointer to the dialog, so it must delete itself; otherwise each call
  // would leave a hidden dialog until the parent window is destroyed.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // `directory` wins over `multiple`: with both set, the dialog picks one directory, and the
  // answer is still an array, here with one path.
  dialog->setFileMode(directory  ? QFileDialog::Directory
                      : multiple ? QFileDialog::ExistingFiles
                                 : QFileDialog::ExistingFile);
  if (directory) dialog->setOption(QFileDialog::ShowDirsOnly);
  QObject::connect(dialog, &QFileDialog::finished, [dialog, reply, multiple](int result) {
    const QStringList chosen = dialog->selectedFiles();
    // The signal comes for accepting and cancelling alike, so the result is tested; a cancelled
    // choice is null and not an error.
    if (result != QDialog::Accepted || chosen.isEmpty()) return AnswerNull(reply);
    if (multiple) return Answer(reply, QJsonArray::fromStringList(chosen));
    Answer(reply, chosen.first());
  });
  // Shows the dialog and returns at once, so the answer comes from the callback above, which must
  // be connected by now.
  dialog->open();
}

void NotificationPermitted(Shell&, const Invocation&, const Reply& reply) {
  Answer(reply, platform::NotificationsPermitted());
}

void NotificationRequest(Shell&, const Invocation&, const Reply& reply) {
  Answer(reply, QString::fromStdString(platform::RequestNotificationPermission()));
}

void NotificationNotify(Shell&, const Invocation& invocation, const Reply& reply) {
  const QJsonObject options = invocation.arguments.value("options").toObject();
  // The same check works on the nested options. The title is required, while a missing body
  // becomes an empty text.
  auto title = TextArgument(options, "title");
  if (!title) return reply(Fail(title.error()));
  const std::string body = options.value("body").toString().toStdString();
  if (auto shown = platform::ShowNotification(*title, body); !shown) {
    return reply(Fail(shown.error()));
  }
  AnswerNull(reply);
}

Result<std::filesystem::path> Executable() {
  return std::filesystem::path(QCoreApplication::applicationFilePath().toStdString());
}

void AutostartIsEnabled(Shell&, const Invocation&, const Reply& reply) {
  auto enabled = platform::IsAutostartEnabled(kIdentifier);
  // A failed look-up rejects the call, so the page does not mistake it for a disabled autostart.
  if (!enabled) return reply(Fail(enabled.error()));
  Answer(reply, *enabled);
}

void AutostartEnable(Shell&, const Invocation&, const Reply& reply) {
  auto executable = Executable();
  if (!executable) return reply(Fail(executable.error()));
  if (auto done = platform::EnableAutostart(kIdentifier, *executable); !done) {
    return reply(Fail(done.error()));
  }
  AnswerNull(reply);
}

void AutostartDisable(Shell&, const Invocation&, const Reply& reply) {
  if (auto done = platform::DisableAutostart(kIdentifier); !done) return reply(Fail(done.error()));
  AnswerNull(reply);
}

// Only web, mail and telephone addresses leave the shell: a page must not open local files or
// start other programs through their URL schemes.
void ShellOpen(Shell&, const Invocation& invocation, const Reply& reply) {
  auto path = TextArgument(invocation.arguments, "path");
  if (!path) return reply(Fail(path.error()));
  const QUrl url(QString::fromStdString(*path), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  const bool web = (scheme == "http" || scheme == "https") && !url.host().isEmpty();
  if (!url.isValid() || !(web || scheme == "mailto" || scheme == "tel")) {
    return reply(Fail("only http, https, mailto and tel addresses may be opened"));
  }
  if (!QDesktopServices::openUrl(url)) return reply(Fail("no program opens {}", *path));
  AnswerNull(reply);
}

void DeepLinkGetCurrent(Shell& shell, const Invocation&, const Reply& reply) {
  // Null, not an empty array, says that the shell was started without links.
  if (shell.start_links().empty()) return AnswerNull(reply);
  QJsonArray links;
  for (const std::string& link : shell.start_links()) links.append(QString::fromStdString(link));
  Answer(reply, links);
}

// `name` is the full command text, with its "plugin:" prefix where it has one. A new entry must go
// in at its place in byte order, because RunCommand finds it by binary search.
struct Command {
  std::string_view name;
  Handler handler;
};

// Sorted by name.
constexpr Command kCommands[] = {
    {"boot_failures", BootFailures},
    {"plugin:app|framework_version", FrameworkVersion},
    {"plugin:app|identifier", AppIdentifier},
    {"plugin:app|name", AppName},
    {"plugin:app|supports_multiple_windows", SupportsMultipleWindows},
    {"plugin:app|version", AppVersion},
    {"plugin:autostart|disable", AutostartDisable},
    {"plugin:autostart|enable", AutostartEnable},
    {"plugin:autostart|is_enabled", AutostartIsEnabled},
    {"plugin:deep-link|get_current", DeepLinkGetCurrent},
    {"plugin:dialog|open", DialogOpen},
    {"plugin:event|emit", EventEmit},
    {"plugin:event|emit_to", EventEmit},
    {"plugin:event|listen", EventListen},
    {"plugin:event|unlisten", EventUnlisten},
    {"plugin:notification|is_permission_granted", NotificationPermitted},
    {"plugin:notification|notify", NotificationNotify},
    {"plugin:notification|request_permission", NotificationRequest},
    {"plugin:shell|open", ShellOpen},
    {"plugin:window|inner_size", WindowInnerSize},
    {"plugin:window|internal_toggle_maximize", WindowToggleMaximize},
    {"plugin:window|is_focused", WindowIsFocused},
    {"plugin:window|is_maximized", WindowIsMaximized},
    {"plugin:window|is_visible", WindowIsVisible},
    {"plugin:window|scale_factor", WindowScaleFactor},
    {"plugin:window|set_badge_count", WindowSetBadgeCount},
    {"plugin:window|start_dragging", WindowStartDragging},
    {"plugin:window|title", WindowTitle},
    {"retry_boot", RetryBoot},
    {"secret_delete", SecretDelete},
    {"secret_get", SecretGet},
    {"secret_set", SecretSet},
    {"supervision_state", SupervisionState},
};

}  // namespace

std::string JsonText(const QJsonValue& value) {
  // QJsonDocument writes only objects and arrays: write a one-element array and unwrap it.
  const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  // For example, true is written as "[true]", six characters; mid(1, 4) drops the two brackets and
  // leaves "true".
  return text.mid(1, text.size() - 2).toStdString();
}

void RunCommand(Shell& shell, const Invocation& invocation, Bridge::Reply reply) {
  const auto command = std::lower_bound(
      std::begin(kCommands), std::end(kCommands), invocation.command,
      [](const Command& entry, const std::string& name) { return entry.name < name; });
  // For an unknown name the search stops at a neighbour or the end: "plugin:window|close" lands on
  // "plugin:window|inner_size", and the comparison turns that into a refusal.
  if (command == std::end(kCommands) || command->name != invocation.command) {
    return reply(Fail("unsupported: {}", invocation.command));
  }
  command->handler(shell, invocation, reply);
}

}  // namespace ostrel::desktop
