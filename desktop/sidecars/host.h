#pragma once

#include <string_view>

#include "base/error.h"

namespace ostrel::sidecars {

// The window that the console lives in, and the one that lists failed sidecars with a retry.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kBootErrorWindow = "boot-error";

// Events to the interface. The payload of the first two is the sidecar's name as a JSON string,
// with ": " and the reason after it for an error; that of the last is SupervisionChangedJson.
inline constexpr std::string_view kSidecarReadyEvent = "sidecar:ready";
inline constexpr std::string_view kSidecarErrorEvent = "sidecar:error";
inline constexpr std::string_view kSupervisionChangedEvent = "supervision-changed";

// What supervision needs of the application around it; the desktop shell implements it over its
// windows and event loop, tests over a recorder. Every call may come from any thread, at any
// time, also while the event loop's thread is blocked taking the sidecars down, so none of them
// may wait for the event loop: queue the work to it and return.
class SidecarHost {
 public:
  virtual ~SidecarHost() = default;

  // Hides the window labelled `hide` when there is one, then shows and focuses `show`. Returns
  // false, having done nothing with `show`, when no window has that label.
  virtual bool ShowWindow(std::string_view show, std::string_view hide) = 0;

  // Sends an event with a JSON payload to every window.
  virtual Result<void> Emit(std::string_view event, std::string_view payload_json) = 0;

  // Asks the event loop to end, with `status` as the application's exit status.
  virtual void Exit(int status) = 0;
};

}  // namespace ostrel::sidecars
