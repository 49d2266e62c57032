#pragma once

// The own account's status text ("about").

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::tamsel {

class Client;

class Status {
 public:
  explicit Status(Client& client) : client_(client) {}

  // Sets the text; the empty text is sent as it is.
  Result<void> SetStatusMessage(const Context& ctx, std::string_view text);

 private:
  Client& client_;
};

}  // namespace ostrel::tamsel
