#include "tamsel/account/presence.h"

#include "tamsel/binary/attrs.h"
#include "tamsel/connection/errors.h"
#include "tamsel/messaging/message_node.h"

namespace ostrel::tamsel {

PresenceService::PresenceService(AccountLink link, ReceiptActivity& activity,
                                 std::function<void()> send_unified_session)
    : link_(std::move(link)),
      activity_(activity),
      send_unified_session_(std::move(send_unified_session)) {}

void PresenceService::Register(Client& client) {
  client.SetNodeHandler(
      "presence", [this](const Context& ctx, const Node& node) { HandlePresence(ctx, node); });
  client.SetNodeHandler(
      "chatstate", [this](const Context& ctx, const Node& node) { HandleChatState(ctx, node); });
}

void PresenceService::HandleChatState(const Context&, const Node& node) {
  MessageSource source;
  if (Result<void> parsed = ParseMessageSource(node, true, link_.Own(), source); !parsed) {
    link_.log.Warnf("Failed to parse chat state update: {}", parsed.error());
    return;
  }
  const std::vector<Node>& children = node.GetChildren();
  if (children.size() != 1) {
    link_.log.Warnf(
        "Failed to parse chat state update: unexpected number of children in element ({})",
        children.size());
    return;
  }
  const Node& child = children.front();
  if (child.tag != "composing" && child.tag != "paused") {
    link_.log.Warnf("Unrecognized chat presence state {}", child.tag);
  }
  AttrUtility attrs = AttrGetter(child);
  link_.dispatch(events::ChatPresence{
      .source = std::move(source), .state = child.tag, .media = attrs.OptionalString("media")});
}

void PresenceService::HandlePresence(const Context&, const Node& node) {
  AttrUtility attrs = AttrGetter(node);
  events::Presence event{.from = attrs.Jid("from")};
  const std::string type = attrs.OptionalString("type");
  if (type == "unavailable") {
    event.unavailable = true;
  } else if (!type.empty()) {
    link_.log.Debugf("Unrecognized presence type '{}' in presence event from {}", type, event.from);
  }
  const std::string last = attrs.OptionalString("last");
  if (!last.empty() && last != "deny") event.last_seen = attrs.UnixTime("last");
  if (!attrs.OK()) {
    link_.log.Warnf("Error parsing presence event: {}", attrs.Errors().Text());
    return;
  }
  link_.dispatch(event);
}

Result<void> PresenceService::SendPresence(const Context& ctx, const std::string& state) {
  if (!link_.device) return Fail(kErrClientIsNil);
  // A Messenger login has no push name, and its presence goes without one.
  const bool messenger = link_.MessengerMode();
  const std::string push_name = link_.device->PushName();
  if (push_name.empty() && !messenger) return Fail(kErrNoPushName);
  const bool available = state == "available";
  if (available && send_unified_session_) send_unified_session_();
  activity_.OnPresence(available);
  AttrMap attrs{{"type", state}};
  if (!messenger) attrs.emplace("name", push_name);
  return link_.send_node(ctx, MakeNode("presence", std::move(attrs)));
}

Result<void> PresenceService::SubscribePresence(const Context& ctx, const JID& jid) {
  if (!link_.device) return Fail(kErrClientIsNil);
  Result<std::optional<PrivacyToken>> token =
      link_.device->PrivacyTokens()->GetPrivacyToken(ctx, jid);
  if (!token) return Fail(token.error().Wrap("failed to get privacy token"));
  NodeContent content;
  if (*token) {
    content = (*token)->token;
  } else if (error_on_subscribe_presence_without_token.load()) {
    return Fail(Error(kErrNoPrivacyToken,
                      fmt::format("{} for {}", kErrNoPrivacyToken.text(), jid.ToNonAD())));
  } else {
    link_.log.Debugf("Trying to subscribe to presence of {} without privacy token", jid);
  }
  return link_.send_node(ctx,
                         MakeNode("presence", {{"type", std::string("subscribe")}, {"to", jid}},
                                  std::vector<Node>{MakeNode("tctoken", {}, std::move(content))}));
}

Result<void> PresenceService::SendChatPresence(const Context& ctx, const JID& chat,
                                               const std::string& state, const std::string& media) {
  const JID own = link_.OwnID();
  if (own.IsEmpty()) return Fail(kErrNotLoggedIn);
  AttrMap child_attrs;
  if (state == "composing" && !media.empty()) child_attrs.emplace("media", media);
  return link_.send_node(ctx, MakeNode("chatstate", {{"from", own}, {"to", chat}},
                                       std::vector<Node>{MakeNode(state, std::move(child_attrs))}));
}

}  // namespace ostrel::tamsel
