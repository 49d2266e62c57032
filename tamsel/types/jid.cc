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
  if (user.empty()) return server;
  if (raw_agent != 0) return fmt::format("{}.{}:{}@{}", user, raw_agent, device, server);
  if (device != 0) return fmt::format("{}:{}@{}", user, device, server);
  return fmt::format("{}@{}", user, server);
}

JID JID::ToNonAD() const {
  JID copy = *this;
  copy.raw_agent = 0;
  copy.device = 0;
  return copy;
}

std::string JID::SignalAddressUser() const {
  std::uint32_t agent = raw_agent;
  if (server == kLidServer) {
    agent = 1;
  } else if (server == kHostedServer) {
    agent = 128;
  } else if (server == kHostedLidServer) {
    agent = 129;
  } else if (server == kUserServer) {
    agent = 0;
  }
  if (agent == 0) return user;
  return fmt::format("{}_{}", user, agent);
}

std::string JID::SignalAddress() const { return fmt::format("{}:{}", SignalAddressUser(), device); }

Result<JID> ParseJID(std::string_view text) {
  JID jid;
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos) {
    jid.server = std::string(text);
    return jid;
  }
  jid.server = std::string(text.substr(at + 1));
  if (jid.server.empty() || jid.server.contains('@')) {
    return Fail(kErrInvalidJID, "malformed JID {:?}", text);
  }
  std::string_view user = text.substr(0, at);
  if (const std::size_t colon = user.find(':'); colon != std::string_view::npos) {
    TRY_ASSIGN(jid.device, ParseNumber<std::uint16_t>(user.substr(colon + 1), "device", text));
    user = user.substr(0, colon);
  }
  if (const std::size_t dot = user.find('.'); dot != std::string_view::npos) {
    TRY_ASSIGN(jid.raw_agent, ParseNumber<std::uint8_t>(user.substr(dot + 1), "agent", text));
    user = user.substr(0, dot);
  }
  jid.user = std::string(user);
  return jid;
}

JID NewJID(std::string user, std::string_view server) {
  return JID{.user = std::move(user), .server = std::string(server)};
}

}  // namespace ostrel::tamsel
