#include "gateway/whatsapp/jid_text.h"

namespace ostrel::gateway::whatsapp {

Result<tamsel::JID> ParseOrBuildJID(std::string_view text) {
  if (text.find('@') == std::string_view::npos) {
    return tamsel::NewJID(std::string(text), tamsel::kUserServer);
  }
  return tamsel::ParseJID(text);
}

Result<tamsel::JID> ParseRemoteID(std::string_view text) {
  auto jid = ParseOrBuildJID(text);
  if (jid) return jid;
  return Fail(Error(kErrInvalidRemoteId,
                    fmt::format("{}: {}", kErrInvalidRemoteId.text(), jid.error().text()))
                  .CausedBy(jid.error()));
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
