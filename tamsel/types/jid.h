#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tamsel/types/service.h"

namespace ostrel::tamsel {

// An address on the service: "user[.agent][:device]@server", or a bare server. A JID whose server
// is empty is the empty JID. A plain value, compared field by field.
struct JID {
  std::string user;
  std::uint8_t raw_agent = 0;
  std::uint16_t device = 0;
  std::uint16_t integrator = 0;
  std::string server;

  bool IsEmpty() const { return server.empty(); }

  // The text form, which is also what every stored JID column holds. The agent is printed only
  // when set, and then together with the device; the device alone when it is not 0.
  std::string String() const;

  // The same address without agent and device.
  JID ToNonAD() const;

  // The user part that the Signal protocol names this address by: the agent follows the server
  // ("lid" 1, "hosted" 128, "hosted.lid" 129, the user server 0, others keep raw_agent), and a
  // non-zero agent is appended as "_<agent>".
  std::string SignalAddressUser() const;
  // SignalAddressUser, ":" and the device: the key of sessions, identities and sender keys.
  std::string SignalAddress() const;

  friend auto operator<=>(const JID&, const JID&) = default;
};

inline const JID kEmptyJID{};
// The service itself: the "to" of queries and the only accepted "from" of its requests.
inline const JID kServerJID{.server = std::string(kUserServer)};
// Where group requests go.
inline const JID kGroupServerJID{.server = std::string(kGroupServer)};
// The status updates' broadcast list, the only one the client sends to.
inline const JID kStatusBroadcastJID{.user = "status", .server = std::string(kBroadcastServer)};
// The service's own announcements account.
inline const JID kPSAJID{.user = "0", .server = std::string(kUserServer)};

inline constexpr ErrorKind kErrInvalidJID{"invalid JID"};

// The inverse of JID::String. An empty text is the empty JID; text without "@" is a bare server.
Result<JID> ParseJID(std::string_view text);

// A user JID on `server`.
JID NewJID(std::string user, std::string_view server);

}  // namespace ostrel::tamsel

template <>
struct fmt::formatter<ostrel::tamsel::JID> : ostrel::FormatAs<&ostrel::tamsel::JID::String> {};
