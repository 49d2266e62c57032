#pragma once

// What differs between operating systems. One implementation per system: linux.cc, macos.mm.
// Unless a function says otherwise, call it from the GUI thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

class QWidget;

namespace ostrel::desktop::platform {

// The folder where the system keeps this application's data: $XDG_DATA_HOME/<identifier> (else
// ~/.local/share/<identifier>) on Linux, ~/Library/Application Support/<identifier> on macOS.
// Any thread.
Result<std::filesystem::path> ApplicationDataDirectory(std::string_view identifier);

// The folder of the running executable. Any thread.
Result<std::filesystem::path> ExecutableDirectory();

// Where the bundle keeps its resources: beside the executable on Linux, Contents/Resources of the
// bundle on macOS. Any thread.
Result<std::filesystem::path> ResourceDirectory();

// What an update replaces as a whole: the executable's folder on Linux, the bundle on macOS.
// Any thread.
Result<std::filesystem::path> InstallRoot();

// The processes whose parent is this one, those that have ended but are not yet collected
// included. Any thread.
std::vector<int> ChildProcesses();

// Exchanges two directories in one step, so that a crash leaves either both as they were or both
// swapped. Any thread.
Result<void> ExchangeDirectories(const std::filesystem::path& a, const std::filesystem::path& b);

// Gives a window the overlay title bar: transparent, no title text, window buttons at
// (x, y) and the page beneath it. Does nothing where the system has no such title bar.
void UseOverlayTitleBar(QWidget& window, int x, int y);

// Notifications.
bool NotificationsPermitted();
// "granted" or "denied"; may ask the user.
std::string RequestNotificationPermission();
Result<void> ShowNotification(std::string_view title, std::string_view body);

// The count on the application's icon; nothing clears it.
void SetBadgeCount(std::optional<long long> count);

// Starting at login, through the system's own mechanism, running `executable`.
Result<bool> IsAutostartEnabled(std::string_view identifier);
Result<void> EnableAutostart(std::string_view identifier, const std::filesystem::path& executable);
Result<void> DisableAutostart(std::string_view identifier);

// Makes links of `scheme` start `executable` with the link as its one argument (Linux); on macOS
// the bundle's Info.plist claims the scheme and links arrive as QFileOpenEvent. The entry names
// the icon that InstallLauncherIcon puts in place.
Result<void> RegisterUrlScheme(std::string_view identifier, std::string_view scheme,
                               const std::filesystem::path& executable);

// Puts `png`, a 128 × 128 image, where the desktop's launchers and task switchers look for the
// icon that this application's entries name (Linux); the bundle carries its own on macOS.
Result<void> InstallLauncherIcon(std::string_view identifier, std::string_view png);

}  // namespace ostrel::desktop::platform
