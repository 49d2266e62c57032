#include "tamsel/account/usync.h"

#include "tamsel/types/own_account.h"

namespace ostrel::tamsel {
namespace {

std::string PersonaOf(const JID& bot, const UsyncQueryExtras* extras) {
  std::string persona;
  if (extras == nullptr) return persona;
  for (const BotListInfo& info : extras->bot_list_info) {
    if (info.bot_jid.user == bot.user) persona = info.persona_id;
  }
  return persona;
}

Result<Node> UserNode(const JID& requested, const UsyncQueryExtras* extras) {
  const JID jid = requested.ToNonAD();
  if (jid.server == kLegacyUserServer) {
    return MakeNode("user", {}, std::vector<Node>{MakeNode("contact", {}, jid.String())});
  }
  if (jid.server != kUserServer && jid.server != kLidServer) {
    return Fail("unknown user server '{}'", jid.server);
  }
  if (!IsBot(jid)) return MakeNode("user", {{"jid", jid}});
  Node profile = MakeNode("profile", {{"persona_id", PersonaOf(jid, extras)}});
  return MakeNode("user", {{"jid", jid}},
                  std::vector<Node>{MakeNode("bot", {}, std::vector<Node>{std::move(profile)})});
}

}  // namespace

QuerySender QuerySender::Of(Client& client) {
  return {
      .send_iq = [&client](const Context& ctx,
                           InfoQuery query) { return client.SendIQ(ctx, std::move(query)); },
      .generate_request_id = [&client] { return client.GenerateRequestID(); },
  };
}

Result<Node> Usync(const Context& ctx, const QuerySender& sender, const std::vector<JID>& jids,
                   std::string_view mode, std::string_view context, std::vector<Node> query,
                   const UsyncQueryExtras* extras) {
  std::vector<Node> users;
  users.reserve(jids.size());
  for (const JID& jid : jids) {
    TRY_ASSIGN(Node user, UserNode(jid, extras));
    users.push_back(std::move(user));
  }
  Node usync = MakeNode("usync",
                        {{"sid", sender.generate_request_id()},
                         {"mode", std::string(mode)},
                         {"last", std::string("true")},
                         {"index", std::string("0")},
                         {"context", std::string(context)}},
                        std::vector<Node>{MakeNode("query", {}, std::move(query)),
                                          MakeNode("list", {}, std::move(users))});
  TRY_ASSIGN_PREFIX(Node answer,
                    sender.send_iq(ctx, InfoQuery{.xmlns = "usync",
                                                  .type = "get",
                                                  .to = kServerJID,
                                                  .content = std::vector<Node>{std::move(usync)}}),
                    "failed to send usync query");
  const auto [list, found] = answer.GetOptionalChildByTag({"usync", "list"});
  if (!found) return Fail(MakeElementMissingError("list", "response to usync query"));
  return *list;
}

}  // namespace ostrel::tamsel
