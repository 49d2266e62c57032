#include "tamsel/messaging/status_privacy.h"

#include <algorithm>

#include "tamsel/binary/attrs.h"
#include "tamsel/connection/errors.h"

namespace ostrel::tamsel {

std::vector<StatusPrivacy> DefaultStatusPrivacy() {
  return {StatusPrivacy{.type = "contacts", .is_default = true}};
}

Result<std::vector<StatusPrivacy>> GetStatusPrivacy(const Context& ctx,
                                                    const SendInfoQuery& send_iq) {
  auto answer = send_iq(ctx, InfoQuery{.xmlns = "status",
                                       .type = "get",
                                       .to = kServerJID,
                                       .content = std::vector<Node>{MakeNode("privacy")}});
  if (!answer) {
    if (answer.error().Is(kErrIQNotFound)) return DefaultStatusPrivacy();
    return Fail(answer.error());
  }
  std::vector<StatusPrivacy> settings;
  for (const Node& list : answer->GetChildByTag({"privacy"}).GetChildrenByTag("list")) {
    AttrUtility attrs(list.attrs);
    StatusPrivacy setting{.type = attrs.String("type"),
                          .is_default = attrs.OptionalBool("default")};
    TRY(attrs.Error());
    for (const Node& user : list.GetChildrenByTag("user")) {
      const auto jid = user.attrs.find("jid");
      if (jid == user.attrs.end()) continue;
      if (const auto* value = std::get_if<JID>(&jid->second)) setting.list.push_back(*value);
    }
    settings.push_back(std::move(setting));
    if (settings.back().is_default) std::swap(settings.front(), settings.back());
  }
  if (settings.empty()) return DefaultStatusPrivacy();
  return settings;
}

Result<std::vector<JID>> GetStatusBroadcastRecipients(const Context& ctx,
                                                      const SendInfoQuery& send_iq,
                                                      ContactStore& contacts) {
  TRY_ASSIGN_PREFIX(const std::vector<StatusPrivacy> settings, GetStatusPrivacy(ctx, send_iq),
                    "failed to get status privacy");
  const StatusPrivacy& setting = settings.front();
  std::vector<JID> recipients;
  if (setting.type == "whitelist") {
    recipients = setting.list;
  } else {
    TRY_ASSIGN_PREFIX(const auto all, contacts.GetAllContacts(ctx),
                      "failed to get contact list from db");
    for (const auto& [jid, info] : all) {
      if (setting.type == "blacklist" &&
          std::ranges::find(setting.list, jid) != setting.list.end()) {
        continue;
      }
      if (!info.full_name.empty()) recipients.push_back(jid);
    }
  }
  return recipients;
}

}  // namespace ostrel::tamsel
