#include "tamsel/types/jid.h"

#include <algorithm>
#include <charconv>

namespace ostrel::tamsel {
namespace {

// Digits of a JID's part: "parsing \"x\": invalid syntax" or "... value out of range".
template <typename Number>
Result<Number> ParseNumber(std::string_view digits) {
  Number value{};
  const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (status == std::errc::result_out_of_range) {
    return Fail("parsing {:?}: value out of range", digits);
  }
  if (digits.empty() || status != std::errc() || end != digits.data() + digits.size()) {
    return Fail("parsing {:?}: invalid syntax", digits);
  }
  return value;
}

// The failure of a part's number, "<what>: <cause>", still a kErrInvalidJID.
Error PartError(std::string_view what, const Error& cause) {
  return Error(kErrInvalidJID, fmt::format("{}: {}", what, cause.text())).CausedBy(cause);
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
  if (std::ranges::count(user, ':') > 1) {
    return Fail(kErrInvalidJID, "unexpected number of colons in JID");
  }
  if (const std::size_t colon = user.find(':'); colon != std::string_view::npos) {
    auto device = ParseNumber<std::uint16_t>(user.substr(colon + 1));
    if (!device) return Fail(PartError("failed to parse device from JID", device.error()));
    jid.device = *device;
    user = user.substr(0, colon);
  }
  if (std::ranges::count(user, '.') > 1) {
    return Fail(kErrInvalidJID, "unexpected number of dots in JID");
  }
  if (const std::size_t dot = user.find('.'); dot != std::string_view::npos) {
    auto agent = ParseNumber<std::uint8_t>(user.substr(dot + 1));
    if (!agent) return Fail(PartError("failed to parse agent from JID", agent.error()));
    jid.raw_agent = *agent;
    user = user.substr(0, dot);
  }
  jid.user = std::string(user);
  return jid;
}

JID NewJID(std::string user, std::string_view server) {
  return JID{.user = std::move(user), .server = std::string(server)};
}

}  // namespace ostrel::tamsel
