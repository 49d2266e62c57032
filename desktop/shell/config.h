#pragma once

// The application's configuration, fixed when the shell is built. Nothing here is read from a file
// at run time.

#include <optional>
#include <string_view>

namespace ostrel::desktop {

inline constexpr std::string_view kProductName = "OSTREL";
inline constexpr std::string_view kVersion = "0.1.0";
// The bundle identifier: the application data directory is derived from it, and it is the
// keychain service under which the interface's secrets are kept.
inline constexpr std::string_view kIdentifier = "app.ostrel.desktop";
inline constexpr std::string_view kPackageName = "ostrel-desktop";
inline constexpr std::string_view kDescription =
    "The desktop shell that hosts the web console and runs the daemon and the gateway as sidecars";

// The origin that serves the built-in pages. The gateway admits it as an allowed origin.
inline constexpr std::string_view kAssetScheme = "app";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kAssetOrigin = "app://localhost";

inline constexpr std::string_view kDeepLinkScheme = "ostrel";

// The console's development server. The gateway admits it as an origin. A development build (the
// build option OSTREL_DEVELOPMENT_SERVER) loads its windows' pages from there instead of the
// built-in assets; those pages come with the server's own headers, without the policy below.
inline constexpr std::string_view kDevelopmentUrl = "http://localhost:5173/";
#ifdef OSTREL_DEVELOPMENT_SERVER
inline constexpr bool kDevelopmentBuild = true;
#else
inline constexpr bool kDevelopmentBuild = false;
#endif

// The policy of every page. Images and media may also come from the daemon, whose artifacts the
// console shows; connections go only to the own origin and the daemon on its fixed port 3030,
// never to the gateway.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: http://localhost:3030 http://127.0.0.1:3030; "
    "media-src 'self' http://localhost:3030 http://127.0.0.1:3030; "
    "connect-src 'self' http://localhost:3030 http://127.0.0.1:3030 ipc: http://ipc.localhost";

struct Size {
  int width;
  int height;
};

struct WindowConfig {
  std::string_view label;
  std::string_view page;  // key in the asset table, without its "/"
  std::string_view title;
  Size inner_size;
  std::optional<Size> minimum_size;
  bool overlay_title_bar;  // transparent title bar with the page beneath it (macOS)
  // When shown, the window goes on screen only once its page has drawn, so that its first frame
  // on screen is the page's own and not the engine's empty one.
  bool drawn_before_shown;
};

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kBootErrorWindow = "boot-error";

// Both are created hidden at start; the readiness gate shows one of them.
inline constexpr WindowConfig kWindows[] = {
    {kMainWindow, "index.html", "OSTREL", {1280, 800}, Size{980, 640}, true, true},
    {kBootErrorWindow,
     "boot-error.html",
     "OSTREL \u2014 boot failed",
     {720, 520},
     std::nullopt,
     false,
     false},
};

// Where the window buttons sit on an overlay title bar, from the window's top-left corner.
inline constexpr Size kTrafficLightPosition = {19, 18};

}  // namespace ostrel::desktop
