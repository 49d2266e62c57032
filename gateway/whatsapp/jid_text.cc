#include "gateway/whatsapp/jid_text.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/text.h"

namespace ostrel::gateway::whatsapp {

Result<tamsel::JID> ParseOrBuildJID(std::string_view text) {
  if (text.find('@') == std::string_view::npos) {
    return tamsel::NewJID(std::string(text), tamsel::kUserServer);
  }
  return tamsel::ParseJID(text);
}

namespace {

bool IsDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Why no message can go to `jid`, judged before anything is built for it or sent; nothing when
// one can. The servers are those the client sends to; a person, a bot and a channel are numbers,
// a group a number or the old "creator-moment" form, a broadcast list a name of letters and digits.
std::optional<std::string> WhyUnusable(const tamsel::JID& jid) {
  using namespace tamsel;  // the server names
  const std::string_view user = jid.user;
  const std::string_view server = jid.server;
  if (server != kUserServer && server != kLidServer && server != kBotServer &&
      server != kNewsletterServer && server != kGroupServer && server != kBroadcastServer) {
    return fmt::format("no chat is on the server {}", Quote(server));
  }
  if (user.empty()) return fmt::format("no chat is named on the server {}", server);
  if (server == kGroupServer) {
    const auto halves = Cut(user, "-");
    if (halves ? IsDigits(halves->first) && IsDigits(halves->second) : IsDigits(user)) {
      return std::nullopt;
    }
    return fmt::format("{} is no group number", Quote(user));
  }
  if (server == kBroadcastServer) {
    const bool named = std::ranges::all_of(
        user, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    if (named) return std::nullopt;
    return fmt::format("{} is no broadcast list", Quote(user));
  }
  if (!IsDigits(user)) return fmt::format("{} is not a number", Quote(user));
  return std::nullopt;
}

Error InvalidRemoteID(std::string why) {
  return Error(kErrInvalidRemoteId, fmt::format("{}: {}", kErrInvalidRemoteId.text(), why));
}

}  // namespace

Result<tamsel::JID> ParseRemoteID(std::string_view text) {
  auto jid = ParseOrBuildJID(text);
  if (!jid) return Fail(InvalidRemoteID(jid.error().text()).CausedBy(jid.error()));
  if (auto why = WhyUnusable(*jid)) return Fail(InvalidRemoteID(*std::move(why)));
  return jid;
}

std::string StripDeviceSuffix(std::string_view jid) {
  std::size_t colon = jid.find(':');
  if (colon == std::string_view::npos) return std::string(jid);
  std::size_t at = jid.find('@');
  if (at == std::string_view::npos) return std::string(jid.substr(0, colon));
  if (colon > at) return std::string(jid);
  return std::string(jid.substr(0, colon)) + std::string(jid.substr(at));
}

}  // namespace ostrel::gateway::whatsapp
