#include "tamsel/social/status.h"

#include "tamsel/connection/client.h"

namespace ostrel::tamsel {

Result<void> Status::SetStatusMessage(const Context& ctx, std::string_view text) {
  TRY(client_.SendIQ(ctx, {.xmlns = "status",
                           .type = "set",
                           .to = kServerJID,
                           .content = std::vector{MakeNode("status", {}, std::string(text))}}));
  return {};
}

}  // namespace ostrel::tamsel
