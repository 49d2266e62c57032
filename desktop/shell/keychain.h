#pragma once

// The interface's secrets, in the system's keychain (the macOS keychain, the Secret Service on
// Linux) under one service name. There is no fallback: where no keychain answers, every call
// fails with the keychain's own error text, and nothing is written anywhere else.
//
// Calls start on the GUI thread and call back there, from its event loop.

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace ostrel::desktop {

class Keychain {
 public:
  explicit Keychain(std::string service) : service_(std::move(service)) {}

  // The stored text, or nothing when there is no entry.
  void Get(const std::string& key, std::function<void(Result<std::optional<std::string>>)> done);
  // Replaces an earlier value.
  void Set(const std::string& key, const std::string& value,
           std::function<void(Result<void>)> done);
  // A missing entry counts as deleted.
  void Delete(const std::string& key, std::function<void(Result<void>)> done);

 private:
  const std::string service_;
};

}  // namespace ostrel::desktop
