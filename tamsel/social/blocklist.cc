/*
 * Both operations send an info query, require a "list" child in the answer and give it to the same
 * parser, so a fetch and a change yield the same shape. A failed query or a missing list ends the
 * call before anything is parsed.
 */
#include "tamsel/social/blocklist.h"

#include "tamsel/binary/attrs.h"
#include "tamsel/connection/client.h"
#include "tamsel/social/answer.h"

namespace ostrel::tamsel {

Result<Blocklist> Blocking::GetBlocklist(const Context& ctx) {
  TRY_ASSIGN(const Node answer,
             client_.SendIQ(ctx, {.xmlns = "blocklist", .type = "get", .to = kServerJID}));
  TRY_ASSIGN(const Node* list, social::RequireChild(answer, "list", "response to blocklist query"));
  return ParseBlocklist(*list);
}

Result<Blocklist> Blocking::UpdateBlocklist(const Context& ctx, const JID& jid,
                                            const BlocklistChangeAction& action) {
  TRY_ASSIGN(
      const Node answer,
      client_.SendIQ(
          ctx, {.xmlns = "blocklist",
                .type = "set",
                .to = kServerJID,
                .content = std::vector{MakeNode("item", {{"jid", jid}, {"action", action}})}}));
  TRY_ASSIGN(const Node* list,
             social::RequireChild(answer, "list", "response to blocklist update"));
  return ParseBlocklist(*list);
}

Blocklist Blocking::ParseBlocklist(const Node& list) const {
  Blocklist parsed{.dhash = AttrGetter(list).OptionalString("dhash")};
  for (const Node& child : list.GetChildren()) {
    // A new reader for each child keeps one entry's errors from spoiling the next. Of three
    // children whose second has no valid "jid", the first and third are returned.
    AttrUtility attrs = AttrGetter(child);
    const JID jid = attrs.Jid("jid");
    if (!attrs.OK()) {
      client_.Log().Debugf("Ignoring contact blocked data with unexpected attributes: {}",
                           attrs.Errors().Text());
      continue;
    }
    parsed.jids.push_back(jid);
  }
  return parsed;
}

}  // namespace ostrel::tamsel
