#include "tamsel/social/usync.h"

#include "tamsel/connection/client.h"
#include "tamsel/social/answer.h"
#include "tamsel/types/own_account.h"

namespace ostrel::tamsel {
namespace {

std::string PersonaOf(const JID& jid, const std::vector<BotListInfo>& bots) {
  std::string persona;
  for (const BotListInfo& bot : bots) {
    if (bot.bot_jid.User == jid.User) persona = bot.persona_id;
  }
  return persona;
}

Result<Node> UserNode(const JID& asked, const std::vector<BotListInfo>& bots) {
  const JID jid = asked.ToNonAD();
  if (jid.Server == kLegacyUserServer)
    return MakeNode("user", {}, std::vector{MakeNode("contact", {}, jid.String())});
  if (jid.Server != kUserServer && jid.Server != kLidServer) {
    return Fail("unknown user server '{}'", jid.Server);
  }
  Node user = MakeNode("user", {{"jid", jid}});
  if (IsBot(jid)) {
    user.Content = std::vector{MakeNode(
        "bot", {}, std::vector{MakeNode("profile", {{"persona_id", PersonaOf(jid, bots)}})})};
  }
  return user;
}

}  // namespace

Result<Node> Usync(Client& client, const Context& ctx, const UsyncRequest& request) {
  std::vector<Node> users;
  for (const JID& jid : request.jids) {
    TRY_ASSIGN(Node user, UserNode(jid, request.bots));
    users.push_back(std::move(user));
  }
  Node usync = MakeNode(
      "usync",
      {{"sid", client.GenerateRequestID()},
       {"mode", request.mode},
       {"last", std::string("true")},
       {"index", std::string("0")},
       {"context", request.context}},
      std::vector{MakeNode("query", {}, request.query), MakeNode("list", {}, std::move(users))});
  TRY_ASSIGN_PREFIX(const Node answer,
                    (client.SendIQ(ctx, {.Namespace = "usync",
                                         .Type = "get",
                                         .To = kServerJID,
                                         .Content = std::vector{std::move(usync)}})),
                    "failed to send usync query");
  const auto [list, found] = answer.GetOptionalChildByTag({"usync", "list"});
  if (!found) return Fail(MakeElementMissingError("list", "response to usync query"));
  return *list;
}

}  // namespace ostrel::tamsel
