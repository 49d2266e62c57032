#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <string>

namespace ostrel::signal {

// A remote device: its name and device number. Its text, "name:device", keys its records.
struct Address {
  std::string name;
  std::uint32_t device_id = 0;

  std::string String() const { return fmt::format("{}:{}", name, device_id); }
  friend bool operator==(const Address&, const Address&) = default;
};

// A sender key: that of one sender in one group.
struct SenderKeyName {
  std::string group_id;
  Address sender;

  friend bool operator==(const SenderKeyName&, const SenderKeyName&) = default;
};

}  // namespace ostrel::signal
