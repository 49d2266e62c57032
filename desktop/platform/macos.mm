// macOS: the bundle's folders, the overlay title bar, user notifications, the dock badge and a
// LaunchAgent for autostart. Not yet built or run on a Mac.

#import <AppKit/AppKit.h>
#import <UserNotifications/UserNotifications.h>
#include <libproc.h>
#include <mach-o/dyld.h>
#include <stdio.h>
#include <unistd.h>

#include <QtWidgets/QWidget>
#include <cerrno>
#include <climits>
#include <fstream>
#include <system_error>

#include "base/file.h"
#include "desktop/platform/platform.h"

namespace ostrel::desktop::platform {
namespace {

namespace fs = std::filesystem;

NSString* Text(std::string_view text) {
  return [[NSString alloc] initWithBytes:text.data()
                                  length:text.size()
                                encoding:NSUTF8StringEncoding];
}

Result<fs::path> LaunchAgent(std::string_view identifier) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return Fail("HOME is not set");
  return fs::path(home) / "Library/LaunchAgents" / (std::string(identifier) + ".plist");
}

std::string XmlEscaped(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '&')
      escaped += "&amp;";
    else if (c == '<')
      escaped += "&lt;";
    else if (c == '>')
      escaped += "&gt;";
    else
      escaped += c;
  }
  return escaped;
}

}  // namespace

Result<fs::path> ApplicationDataDirectory(std::string_view identifier) {
  NSArray* folders =
      NSSearchPathForDirectoriesInDomains(NSApplicationSupportDirectory, NSUserDomainMask, YES);
  if (folders.count == 0) return Fail("no application support folder");
  return fs::path([folders.firstObject fileSystemRepresentation]) / identifier;
}

Result<fs::path> ExecutableDirectory() {
  char buffer[PATH_MAX];
  uint32_t size = sizeof buffer;
  if (_NSGetExecutablePath(buffer, &size) != 0) return Fail("executable path too long");
  std::error_code error;
  const fs::path executable = fs::canonical(buffer, error);
  if (error) return Fail("resolve the executable: {}", error.message());
  return executable.parent_path();
}

Result<fs::path> ResourceDirectory() {
  TRY_ASSIGN(fs::path folder, ExecutableDirectory());  // Contents/MacOS
  return folder.parent_path() / "Resources";
}

Result<fs::path> InstallRoot() {
  TRY_ASSIGN(fs::path folder, ExecutableDirectory());
  return folder.parent_path().parent_path();  // the .app
}

std::vector<int> ChildProcesses() {
  const pid_t self = ::getpid();
  // The list may grow between the two calls: room for a few more.
  const int needed = proc_listpids(PROC_PPID_ONLY, static_cast<uint32_t>(self), nullptr, 0);
  if (needed <= 0) return {};
  std::vector<int> children(static_cast<std::size_t>(needed) / sizeof(int) + 16);
  const int bytes = proc_listpids(PROC_PPID_ONLY, static_cast<uint32_t>(self), children.data(),
                                  static_cast<int>(children.size() * sizeof(int)));
  children.resize(bytes > 0 ? static_cast<std::size_t>(bytes) / sizeof(int) : 0);
  std::erase(children, 0);
  return children;
}

Result<void> ExchangeDirectories(const fs::path& a, const fs::path& b) {
  if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) != 0) {
    return Fail(Error::FromErrno("exchange " + a.string() + " and " + b.string(), errno));
  }
  return {};
}

void UseOverlayTitleBar(QWidget& widget, int x, int y) {
  NSView* view = reinterpret_cast<NSView*>(widget.winId());
  NSWindow* window = view.window;
  if (window == nil) return;
  window.titlebarAppearsTransparent = YES;
  window.titleVisibility = NSWindowTitleHidden;
  window.styleMask |= NSWindowStyleMaskFullSizeContentView;
  // Place the close, minimise and zoom buttons with their top-left corner at (x, y).
  const NSWindowButton buttons[] = {NSWindowCloseButton, NSWindowMiniaturizeButton,
                                    NSWindowZoomButton};
  CGFloat left = x;
  for (NSWindowButton kind : buttons) {
    NSButton* button = [window standardWindowButton:kind];
    NSView* bar = button.superview;
    NSRect frame = button.frame;
    frame.origin.x = left;
    frame.origin.y = bar.frame.size.height - y - frame.size.height;
    button.frame = frame;
    left += frame.size.width + 6;
  }
}

bool NotificationsPermitted() {
  __block bool granted = false;
  dispatch_semaphore_t done = dispatch_semaphore_create(0);
  [[UNUserNotificationCenter currentNotificationCenter]
      getNotificationSettingsWithCompletionHandler:^(UNNotificationSettings* settings) {
        granted = settings.authorizationStatus == UNAuthorizationStatusAuthorized;
        dispatch_semaphore_signal(done);
      }];
  dispatch_semaphore_wait(done, DISPATCH_TIME_FOREVER);
  return granted;
}

std::string RequestNotificationPermission() {
  __block bool granted = false;
  dispatch_semaphore_t done = dispatch_semaphore_create(0);
  [[UNUserNotificationCenter currentNotificationCenter]
      requestAuthorizationWithOptions:(UNAuthorizationOptionAlert | UNAuthorizationOptionSound)
                    completionHandler:^(BOOL allowed, NSError*) {
                      granted = allowed;
                      dispatch_semaphore_signal(done);
                    }];
  dispatch_semaphore_wait(done, DISPATCH_TIME_FOREVER);
  return granted ? "granted" : "denied";
}

Result<void> ShowNotification(std::string_view title, std::string_view body) {
  UNMutableNotificationContent* content = [[UNMutableNotificationContent alloc] init];
  content.title = Text(title);
  content.body = Text(body);
  UNNotificationRequest* request =
      [UNNotificationRequest requestWithIdentifier:[[NSUUID UUID] UUIDString]
                                           content:content
                                           trigger:nil];
  [[UNUserNotificationCenter currentNotificationCenter] addNotificationRequest:request
                                                         withCompletionHandler:nil];
  return {};
}

void SetBadgeCount(std::optional<long long> count) {
  NSApp.dockTile.badgeLabel =
      count && *count != 0 ? [NSString stringWithFormat:@"%lld", *count] : nil;
}

Result<bool> IsAutostartEnabled(std::string_view identifier) {
  TRY_ASSIGN(fs::path agent, LaunchAgent(identifier));
  std::error_code error;
  return fs::exists(agent, error);
}

Result<void> EnableAutostart(std::string_view identifier, const fs::path& executable) {
  TRY_ASSIGN(fs::path agent, LaunchAgent(identifier));
  std::error_code error;
  fs::create_directories(agent.parent_path(), error);
  const std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                            "<plist version=\"1.0\"><dict>\n"
                            "<key>Label</key><string>" +
                            XmlEscaped(identifier) +
                            "</string>\n"
                            "<key>ProgramArguments</key><array><string>" +
                            XmlEscaped(executable.string()) +
                            "</string></array>\n<key>RunAtLoad</key><true/>\n</dict></plist>\n";
  return WriteFile(agent.string(), plist);
}

Result<void> DisableAutostart(std::string_view identifier) {
  TRY_ASSIGN(fs::path agent, LaunchAgent(identifier));
  std::error_code error;
  fs::remove(agent, error);
  if (error) return Fail("disable autostart: {}", error.message());
  return {};
}

Result<void> RegisterUrlScheme(std::string_view, std::string_view, const fs::path&) {
  return {};  // Info.plist claims the scheme.
}

Result<void> InstallLauncherIcon(std::string_view, std::string_view) {
  return {};  // The bundle's icon.icns is the Dock's and the Finder's.
}

}  // namespace ostrel::desktop::platform
