#pragma once

// The payload with which the handshake logs a device in or registers a new one, and the defaults
// it starts from. Some of its fields are provisional (see the schema): nothing but this builder
// depends on them, so that they can be replaced alone.

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "tamsel/store/device.h"

namespace WAWebProtobufsWa6 {
class ClientPayload;
}
namespace WACompanionReg {
class DeviceProps;
}

namespace ostrel::tamsel {

// The client version the payload announces.
struct WAVersionContainer {
  std::array<std::uint32_t, 3> parts{};
  // "2.3000.1038187123".
  std::string String() const;
};

inline constexpr WAVersionContainer kWAVersion{{2, 3000, 1038187123}};

// The template every payload is copied from.
const WAWebProtobufsWa6::ClientPayload& BaseClientPayload();
// The companion properties sent when registering. The embedding program may change them before
// pairing, from one thread, before any client connects.
WACompanionReg::DeviceProps& DevicePropsDefaults();

// The login payload when the device has a JID, else the registration payload with the encoded
// device properties inside.
Result<WAWebProtobufsWa6::ClientPayload> GetClientPayload(const Device& device);

}  // namespace ostrel::tamsel
