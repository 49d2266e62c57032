#include "desktop/shell/app.h"

#include <QtCore/QUrl>
#include <QtGui/QIcon>
#include <QtGui/QImage>
#include <QtGui/QPixmap>
#include <QtWidgets/QApplication>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "desktop/platform/platform.h"
#include "desktop/shell/asset_table.h"
#include "desktop/shell/config.h"
#include "desktop/shell/crash_log.h"
#include "desktop/shell/deep_links.h"
#include "desktop/shell/restart.h"
#include "desktop/shell/scheme_handler.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/sidecar_wiring.h"
#include "desktop/shell/window_icon.h"
#include "desktop/updater/updater.h"

#ifndef OSTREL_UPDATE_ENDPOINT
#define OSTREL_UPDATE_ENDPOINT ""
#endif
#ifndef OSTREL_UPDATE_PUBKEY
#define OSTREL_UPDATE_PUBKEY ""
#endif

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kContextStackSize = 8 << 20;
constexpr auto kUpdateCheckDelay = std::chrono::seconds(10);

// The configuration's values that must parse; they always do unless the build is broken.
bool ConfigurationParses() {
  return ParseVersion(kVersion).has_value() &&
         QUrl(QString::fromUtf8(kDevelopmentUrl.data(), kDevelopmentUrl.size()), QUrl::StrictMode)
             .isValid();
}

// Checks the built-in configuration on a thread of its own with an 8 MiB stack, before anything
// starts: a value that does not parse ends the process with status 101.
void CheckConfigurationOnItsOwnThread() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackSize);
  pthread_t thread;
  bool parsed = false;
  const int started = pthread_create(
      &thread, &attributes,
      [](void* result) -> void* {
        *static_cast<bool*>(result) = ConfigurationParses();
        return nullptr;
      },
      &parsed);
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!parsed) {
    std::fprintf(stderr, "ostrel-shell: the generated context failed during creation\n");
    std::exit(101);
  }
}

std::vector<std::string> Arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

UpdateSettings BuiltInUpdateSettings() {
  UpdateSettings settings{.endpoint = OSTREL_UPDATE_ENDPOINT,
                          .public_key = OSTREL_UPDATE_PUBKEY,
                          .running_version = std::string(kVersion)};
  // The key stays the one built in, so another endpoint cannot bring unsigned code.
  if (const char* endpoint = std::getenv("OSTREL_UPDATE_ENDPOINT"); endpoint && *endpoint) {
    settings.endpoint = endpoint;
  }
  return settings;
}

void CheckForUpdate(const Context& ctx, Shell& shell, const fs::path& data_directory) {
  const Logger log = Log().Sub("updater");
  if (!ctx.Sleep(kUpdateCheckDelay)) return;
  auto root = platform::InstallRoot();
  if (!root) return log.Warn("no install root", {{"error", root.error()}});
  auto outcome = CheckAndInstall(ctx, BuiltInUpdateSettings(), ReadUpdateChannel(data_directory),
                                 FetchOverHttp, *root, log);
  if (!outcome) return log.Warn("update failed", {{"error", outcome.error()}});
  // The new version starts the way a retry does: the sidecars are taken down on the way out.
  if (*outcome == UpdateOutcome::kInstalled) shell.RequestExit(0, /*restart=*/true);
}

// The arguments of a restarted shell: the links of its start have been delivered already.
std::vector<std::string> RestartArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> kept;
  for (const std::string& argument : arguments) {
    if (LinksIn({argument}).empty()) kept.push_back(argument);
  }
  return kept;
}

// Everything between the application's creation and its end. Sets `restart` when the shell is to
// start again.
int RunApplication(const std::vector<std::string>& links, bool& restart) {
  QApplication::setApplicationName(QString::fromUtf8(kProductName.data(), kProductName.size()));
  QApplication::setApplicationVersion(QString::fromUtf8(kVersion.data(), kVersion.size()));
  QApplication::setOrganizationDomain(QStringLiteral("ostrel.app"));
  // Lets the desktop match the windows to the entry that RegisterUrlScheme writes.
  QGuiApplication::setDesktopFileName(QString::fromUtf8(kIdentifier.data(), kIdentifier.size()));

  // A link that starts a second process goes to the running shell, before this one touches any
  // sidecar: a sweep here would take the running shell's sidecars down.
  if (HandToRunningShell(links)) return 0;

  auto data_root = platform::ApplicationDataDirectory(kIdentifier);
  if (!data_root) {
    std::fprintf(stderr, "ostrel-shell: %s\n", data_root.error().text().c_str());
    return 1;
  }
  const fs::path data_directory = *data_root / "data";
  std::error_code error;
  fs::create_directories(data_directory, error);
  InstallCrashHook(data_directory / "crashes");

  auto resources = platform::ResourceDirectory();
  if (!resources) {
    std::fprintf(stderr, "ostrel-shell: no resource directory: %s\n",
                 resources.error().text().c_str());
    return 1;
  }

  // Every window's icon unless it sets its own; the image wraps the built-in pixels, copying none.
  const std::span<const std::uint8_t> pixels = WindowIconPixels();
  QApplication::setWindowIcon(QIcon(QPixmap::fromImage(
      QImage(pixels.data(), kWindowIconSize, kWindowIconSize, QImage::Format_RGBA8888))));
  if (auto installed = platform::InstallLauncherIcon(kIdentifier, LauncherIconPng()); !installed) {
    Log().Sub("shell").Warn("cannot install the launcher icon", {{"error", installed.error()}});
  }

  auto shell = std::make_unique<Shell>(BuiltInAssets(), data_directory, links);
  shell->CreateWindows();
  auto receiver = std::make_unique<LinkReceiver>(
      [&shell](std::vector<std::string> more) { shell->DeliverLinks(std::move(more)); });
  receiver->Listen();
  const fs::path executable(QCoreApplication::applicationFilePath().toStdString());
  if (auto registered = platform::RegisterUrlScheme(kIdentifier, kDeepLinkScheme, executable);
      !registered) {
    Log().Sub("shell").Warn("cannot claim the link scheme", {{"error", registered.error()}});
  }

  auto background = std::make_unique<TaskGroup>();
  background->Spawn("update check", [shell = shell.get(), data_directory](const Context& ctx) {
    CheckForUpdate(ctx, *shell, data_directory);
  });
  std::unique_ptr<SidecarSupervision> sidecars =
      StartSidecars(*shell, RepairUtf8(data_directory.string()), *resources);

  const int status = QApplication::exec();
  restart = shell->restart_requested();
  background.reset();
  receiver.reset();  // a restarted shell must find the link socket free
  if (sidecars) sidecars->KillAll();
  sidecars.reset();
  // The views and then their profile, so that the pages' recent storage is written out.
  shell.reset();
  return status;
}

}  // namespace

int Run(int argc, char** argv) {
  const LaunchDescriptors launch = LaunchDescriptors::Now();
  const std::vector<std::string> arguments = Arguments(argc, argv);
  CheckConfigurationOnItsOwnThread();
  RegisterAssetScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  bool restart = false;
  std::string program;
  const int status = [&] {
    QApplication application(argc, argv);
    program = QCoreApplication::applicationFilePath().toStdString();
    return RunApplication(LinksIn(arguments), restart);
  }();
  if (restart) Restart(program, RestartArguments(arguments), launch);
  return status;
}

}  // namespace ostrel::desktop
