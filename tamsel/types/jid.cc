#include "tamsel/types/jid.h"

#include <charconv>

namespace ostrel::tamsel {
namespace {

template <typename Number>
Result<Number> ParseNumber(std::string_view digits, std::string_view what, std::string_view text) {
  Number value{};
  const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || status != std::errc() || end != digits.data() + digits.size()) {
    return Fail(kErrInvalidJID, "failed to parse {} number of JID {:?}", what, text);
  }
  return value;
}

}  // namespace

std::string JID::String() const {
  if (User.empty()) return Server;
  if (RawAgent != 0) return fmt::format("{}.{}:{}@{}", User, RawAgent, Device, Server);
  if (Device != 0) return fmt::format("{}:{}@{}", User, Device, Server);
  return fmt::format("{}@{}", User, Server);
}

JID JID::ToNonAD() const {
  JID copy = *this;
  copy.RawAgent = 0;
  copy.Device = 0;
  return copy;
}

std::string JID::SignalAddressUser() const {
  std::uint32_t agent = RawAgent;
  if (Server == kLidServer) {
    agent = 1;
  } else if (Server == kHostedServer) {
    agent = 128;
  } else if (Server == kHostedLidServer) {
    agent = 129;
  } else if (Server == kUserServer) {
    agent = 0;
  }
  if (agent == 0) return User;
  return fmt::format("{}_{}", User, agent);
}

std::string JID::SignalAddress() const { return fmt::format("{}:{}", SignalAddressUser(), Device); }

Result<JID> ParseJID(std::string_view text) {
  JID jid;
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) {
    jid.Server = std::string(text);
    return jid;
  }
  jid.Server = std::string(text.substr(at + 1));
  if (jid.Server.empty() || jid.Server.contains('@')) {
    return Fail(kErrInvalidJID, "malformed JID {:?}", text);
  }
  std::string_view user = text.substr(0, at);
  if (const std::size_t colon = user.find(':'); colon != std::string_view::npos) {
    TRY_ASSIGN(jid.Device, ParseNumber<std::uint16_t>(user.substr(colon + 1), "device", text));
    user = user.substr(0, colon);
  }
  if (const std::size_t dot = user.find('.'); dot != std::string_view::npos) {
    TRY_ASSIGN(jid.RawAgent, ParseNumber<std::uint8_t>(user.substr(dot + 1), "agent", text));
    user = user.substr(0, dot);
  }
  jid.User = std::string(user);
  return jid;
}

JID NewJID(std::string user, std::string_view server) {
  return JID{.User = std::move(user), .Server = std::string(server)};
}

}  // namespace ostrel::tamsel
