// Linux: XDG folders and desktop entries, and the freedesktop.org notification service on D-Bus.

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusInterface>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusReply>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/file.h"
#include "desktop/platform/platform.h"

namespace ostrel::desktop::platform {
namespace {

namespace fs = std::filesystem;

// Takes the variable only if it holds an absolute path. Unset, empty and relative values all fall
// through to the folder below HOME, which must be absolute too, so a returned path never depends
// on the working directory.
Result<fs::path> XdgFolder(const char* variable, std::string_view fallback_below_home) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return fs::path(value);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return Fail("HOME is not set to an absolute path");
  return fs::path(home) / fallback_below_home;
}

// A path as a value of a desktop entry's Exec key. A path without reserved characters is written
// as it stands, since xdg-open without a desktop environment takes the first word of the key
// literally, quotes and all. Others are quoted, with the quoting's backslashes written as the
// entry's own string escapes demand ("\\" for one). "%" is doubled anywhere, as it starts a field
// code.
std::string ExecArgument(const fs::path& path) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const std::string& text = path.native();
  std::string quoted;
  for (const char c : text) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        quoted += R"(\\)";  // the quoting's \, itself escaped
        quoted += c;
        break;
      case '\\':
        // Four backslashes for one: reading the entry's string halves them to two, and undoing the
        // quoting halves those to one.
        quoted += R"(\\\\)";
        break;
      case '\n':
        // A raw line break would end the Exec line, so it is written as the entry's own escape.
        quoted += R"(\n)";
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  // Every character escaped above except "%" is also in kReserved, so backslash escapes only occur
  // inside quotes. "/srv/100%/o" has no reserved character and comes back unquoted as
  // "/srv/100%%/o"; with a blank in the path it would be quoted as well.
  if (text.find_first_of(kReserved) == std::string::npos) return quoted;
  return '"' + quoted + '"';
}

// Leaves a file that already holds the content untouched, so callers can run it at each start. A
// file that can't be read counts as different and is written, along with any folders missing above
// it.
Result<void> WriteIfChanged(const fs::path& path, const std::string& content) {
  if (auto current = ReadFile(path.string()); current && *current == content) return {};
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return Fail("create {}: {}", path.parent_path().string(), error.message());
  // The new content goes to a sibling file first, because rename replaces the target in one step
  // only within a file system. A reader sees the old file or the new one, never half of one.
  const fs::path temporary = path.string() + ".tmp";
  TRY(WriteFile(temporary.string(), content));
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return Fail(Error::FromErrno("rename " + path.string(), errno));
  }
  return {};
}

// Enabling, disabling and querying autostart all go through this path, so they agree on which file
// stands for the setting.
fs::path AutostartEntry(const fs::path& config, std::string_view identifier) {
  return config / "autostart" / (std::string(identifier) + ".desktop");
}

// The start of this application's desktop entries: the icon is named by the identifier, under
// which InstallLauncherIcon puts it in the icon theme.
std::string EntryHead(std::string_view identifier, const fs::path& executable) {
  // Ends inside the Exec line, without a line break, so that a caller can still add arguments:
  // RegisterUrlScheme continues with " %u", EnableAutostart ends the line at once.
  return "[Desktop Entry]\nType=Application\nName=OSTREL\nIcon=" + std::string(identifier) +
         "\nExec=" + ExecArgument(executable);
}

}  // namespace

Result<fs::path> ApplicationDataDirectory(std::string_view identifier) {
  TRY_ASSIGN(fs::path data, XdgFolder("XDG_DATA_HOME", ".local/share"));
  return data / identifier;
}

// Asks the kernel, not argv[0], so neither the working directory nor the way the program was
// started matters. The link follows the running file when its folder is renamed, so after such a
// move a new call gives the new place.
Result<fs::path> ExecutableDirectory() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return Fail("resolve the executable: {}", error.message());
  return executable.parent_path();
}

Result<fs::path> ResourceDirectory() { return ExecutableDirectory(); }

Result<fs::path> InstallRoot() { return ExecutableDirectory(); }

// Scans /proc, where each process has a folder named by its number, and keeps those whose parent
// field equals our own process id. Ended children stay listed there until they are waited for,
// which is why they are included.
std::vector<int> ChildProcesses() {
  std::vector<int> children;
  const std::string parent = std::to_string(::getpid());
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // "pid (command) state ppid ...": the command may hold blanks and parentheses of its own.
    const std::size_t after_command = stat.rfind(") ");
    // A process may end between the listing and the read. Its stat then reads as empty, no ")" is
    // found and it is skipped.
    if (after_command == std::string::npos) continue;
    // Skips the ") " itself. For "42 (a) b) S 17 ..." the last ") " is the one before S, so state
    // is "S" and ppid is "17"; the fields after the command hold no parentheses that could mislead
    // the search from the end.
    std::istringstream fields(stat.substr(after_command + 2));
    std::string state, ppid;
    if (fields >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

Result<void> ExchangeDirectories(const fs::path& a, const fs::path& b) {
  // RENAME_EXCHANGE needs both paths to exist and to be on the same file system; otherwise the
  // call fails and neither has moved.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return Fail(Error::FromErrno("exchange " + a.string() + " and " + b.string(), errno));
  }
  return {};
}

void UseOverlayTitleBar(QWidget&, int, int) {}

// No permission is asked for on this system, so this and RequestNotificationPermission give fixed
// answers that must agree.
bool NotificationsPermitted() { return true; }

std::string RequestNotificationPermission() { return "granted"; }

Result<void> ShowNotification(std::string_view title, std::string_view body) {
  QDBusInterface service("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", QDBusConnection::sessionBus());
  // The argument types must match the signature of Notify, hence 0u for the unsigned id. That 0
  // means a new notification instead of replacing one, and the final -1 leaves the display time to
  // the server. The call waits for the reply, which is how a missing service turns into an error
  // here.
  QDBusReply<unsigned> reply =
      service.call("Notify", QStringLiteral("OSTREL"), 0u, QString(),
                   QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())),
                   QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size())),
                   QStringList(), QVariantMap(), -1);
  if (!reply.isValid()) return Fail("notification: {}", reply.error().message().toStdString());
  return {};
}

void SetBadgeCount(std::optional<long long> count) {
  // The launcher-entry signal that docks and panels on Linux follow.
  QDBusMessage signal = QDBusMessage::createSignal("/app/ostrel/desktop",
                                                   "com.canonical.Unity.LauncherEntry", "Update");
  QVariantMap properties;
  properties["count"] = static_cast<qlonglong>(count.value_or(0));
  // No count and a count of zero both hide the badge; the number sent is 0 in either case.
  properties["count-visible"] = count.has_value() && *count != 0;
  signal << QString("application://app.ostrel.desktop.desktop") << properties;
  // A signal has no reply, so nothing tells whether a dock is listening.
  QDBusConnection::sessionBus().send(signal);
}

Result<bool> IsAutostartEnabled(std::string_view identifier) {
  TRY_ASSIGN(fs::path config, XdgFolder("XDG_CONFIG_HOME", ".config"));
  std::error_code error;
  // The entry's existence is the whole test; its content isn't read. With the error_code overload,
  // a failed look-up gives false instead of throwing.
  return fs::exists(AutostartEntry(config, identifier), error);
}

Result<void> EnableAutostart(std::string_view identifier, const fs::path& executable) {
  TRY_ASSIGN(fs::path config, XdgFolder("XDG_CONFIG_HOME", ".config"));
  return WriteIfChanged(AutostartEntry(config, identifier),
                        EntryHead(identifier, executable) + "\nX-GNOME-Autostart-enabled=true\n");
}

Result<void> DisableAutostart(std::string_view identifier) {
  TRY_ASSIGN(fs::path config, XdgFolder("XDG_CONFIG_HOME", ".config"));
  std::error_code error;
  // Removing a file that isn't there sets no error, so disabling twice succeeds.
  fs::remove(AutostartEntry(config, identifier), error);
  if (error) return Fail("disable autostart: {}", error.message());
  return {};
}

Result<void> RegisterUrlScheme(std::string_view identifier, std::string_view scheme,
                               const fs::path& executable) {
  TRY_ASSIGN(fs::path data, XdgFolder("XDG_DATA_HOME", ".local/share"));
  TRY_ASSIGN(fs::path config, XdgFolder("XDG_CONFIG_HOME", ".config"));
  const std::string entry = std::string(identifier) + ".desktop";
  const std::string mime = "x-scheme-handler/" + std::string(scheme);
  // The desktop entry is written before the list of handlers, so the list never names an entry
  // that has yet to be created. The leading " %u" continues the Exec line left open by EntryHead
  // and stands for the link.
  TRY(WriteIfChanged(data / "applications" / entry, EntryHead(identifier, executable) +
                                                        " %u\nMimeType=" + mime +
                                                        ";\nNoDisplay=true\nTerminal=false\n"));

  // Claim the scheme in the user's list of default handlers, keeping every other line.
  const fs::path list = config / "mimeapps.list";
  std::string content = ReadFile(list.string()).value_or("");
  const std::string line = mime + "=" + entry;
  if (content.find(line) != std::string::npos) return {};
  std::string kept;
  bool in_defaults = false;
  bool placed = false;
  std::size_t start = 0;
  // Copies the list line by line, dropping older claims to this scheme within the defaults
  // section. From "[Default Applications]", "x-scheme-handler/ostrel=old.desktop",
  // "text/html=b.desktop", "[Added Associations]", the second line goes and the new claim lands
  // just before the last one.
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    // A last line without a line break still counts; start then passes the end of the content and
    // the loop stops.
    if (end == std::string::npos) end = content.size();
    const std::string current = content.substr(start, end - start);
    start = end + 1;
    if (current.starts_with('[')) {
      // A new header ends the defaults section, so this is the last chance to add the claim within
      // it. placed keeps a second section of the same name from getting it again.
      if (in_defaults && !placed) kept += line + "\n", placed = true;
      in_defaults = current == "[Default Applications]";
    } else if (in_defaults && current.starts_with(mime + "=")) {
      continue;
    }
    kept += current + "\n";
  }
  // The defaults section was the last in the file, so no header came to close it.
  if (in_defaults && !placed) kept += line + "\n", placed = true;
  // Still not placed means that no defaults section exists, as with a missing or empty list.
  if (!placed) kept += "[Default Applications]\n" + line + "\n";
  return WriteIfChanged(list, kept);
}

Result<void> InstallLauncherIcon(std::string_view identifier, std::string_view png) {
  TRY_ASSIGN(fs::path data, XdgFolder("XDG_DATA_HOME", ".local/share"));
  // The folder name states the image size, so it has to change together with the size of the image
  // passed in.
  return WriteIfChanged(data / "icons/hicolor/128x128/apps" / (std::string(identifier) + ".png"),
                        std::string(png));
}

}  // namespace ostrel::desktop::platform
