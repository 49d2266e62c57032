#pragma once

// Which commands a page may invoke. A facility command ("plugin:window|start_dragging") runs only
// when the grant names it for the invoking window; the shell's own commands ("secret_get") are
// open to every window that shows the shell's own content. Nothing from other content runs.
// The grant is fixed when the shell is built.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::desktop {

// Where the invoking page came from: the shell's own origin, or anything else (a remote
// address, about:blank, a data: URL).
enum class ContentOrigin { kLocal, kRemote };

struct CommandGrant {
  std::string_view command;                   // "plugin:<facility>|<command>"
  std::span<const std::string_view> windows;  // window labels it is granted to
};

// The granted facility commands, sorted by identifier.
std::span<const CommandGrant> FacilityGrant();

// Nothing when the invocation may run; otherwise the error the page receives:
// "Command <command> not allowed by ACL".
std::optional<std::string> RefusePermission(std::string_view command, std::string_view window,
                                            ContentOrigin origin);

}  // namespace ostrel::desktop
