/*
 * Asks the service for its bots and their profiles and flattens the answer nodes into plain
 * records. The entries GetBotListV2 returns are the input of GetBotProfiles, which passes them on
 * both as bare JIDs and whole, as query extras. Once a query has succeeded, reading is lenient: a
 * missing detail leaves an empty field, not an error.
 */
#include "tamsel/social/bots.h"

#include "tamsel/binary/attrs.h"
#include "tamsel/connection/client.h"
#include "tamsel/social/answer.h"

namespace ostrel::tamsel {
namespace {

// The text of the first child `tag`; as everywhere in these answers, a missing child falls back
// to `parent` itself, whose content is then nodes and so reads as empty.
std::string ChildText(const Node& parent, std::string_view tag) {
  return social::ContentText(parent.GetChildByTag({tag}));
}

BotProfileInfo ParseProfile(const Node& user) {
  BotProfileInfo info;
  info.jid = AttrGetter(user).OptionalJIDOrEmpty("jid");
  const Node& profile = user.GetChildByTag({"bot", "profile"});
  info.name = ChildText(profile, "name");
  info.attributes = ChildText(profile, "attributes");
  info.description = ChildText(profile, "description");
  info.category = ChildText(profile, "category");
  // The presence of the child is the whole signal; its content is not read.
  info.is_default = profile.GetOptionalChildByTag({"default"}).second;
  info.persona_id = AttrGetter(profile).OptionalString("persona_id");
  const Node& commands = profile.GetChildByTag({"commands"});
  info.commands_description = ChildText(commands, "description");
  for (const Node& command : commands.GetChildrenByTag("command")) {
    info.commands.push_back(
        {.name = ChildText(command, "name"), .description = ChildText(command, "description")});
  }
  // The space is added unconditionally, so a prompt with the text "Hi" and no emoji becomes " Hi".
  for (const Node& prompt : profile.GetChildByTag({"prompts"}).GetChildrenByTag("prompt")) {
    info.prompts.push_back(ChildText(prompt, "emoji") + " " + ChildText(prompt, "text"));
  }
  return info;
}

}  // namespace

Result<std::vector<BotListInfo>> Bots::GetBotListV2(const Context& ctx) {
  TRY_ASSIGN(
      const Node answer,
      client_.SendIQ(ctx, {.xmlns = "bot",
                           .type = "get",
                           .to = kServerJID,
                           .content = std::vector{MakeNode("bot", {{"v", std::string("2")}})}}));
  TRY_ASSIGN(const Node* bot, social::RequireChild(answer, "bot", "response to bot list query"));
  std::vector<BotListInfo> bots;
  for (const Node& section : bot->GetChildrenByTag("section")) {
    // Bots in sections of another type are passed over. Nothing removes duplicates: a bot listed
    // in two "all" sections is returned twice.
    if (AttrGetter(section).OptionalString("type") != "all") continue;
    for (const Node& entry : section.GetChildrenByTag("bot")) {
      AttrUtility attrs = AttrGetter(entry);
      bots.push_back({.bot_jid = attrs.OptionalJIDOrEmpty("jid"),
                      .persona_id = attrs.OptionalString("persona_id")});
    }
  }
  return bots;
}

Result<std::vector<BotProfileInfo>> Bots::GetBotProfiles(const Context& ctx,
                                                         const std::vector<BotListInfo>& bots) {
  std::vector<JID> jids;
  for (const BotListInfo& bot : bots) jids.push_back(bot.bot_jid);
  // Passed by address below, so it has to be a local that lives through the call.
  const UsyncQueryExtras extras{.bot_list_info = bots};
  TRY_ASSIGN(
      const Node list,
      Usync(ctx, QuerySender::Of(client_), jids, "query", "interactive",
            {MakeNode("bot", {}, std::vector{MakeNode("profile", {{"v", std::string("1")}})})},
            &extras));
  std::vector<BotProfileInfo> profiles;
  // The user nodes are not matched against the request. A caller should pair profiles with bots by
  // JID, not by index, as the answer may be shorter or ordered differently.
  for (const Node& user : list.GetChildren()) profiles.push_back(ParseProfile(user));
  return profiles;
}

}  // namespace ostrel::tamsel
