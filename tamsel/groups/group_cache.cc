#include "tamsel/groups/group_cache.h"

#include <algorithm>

#include "tamsel/connection/errors.h"
#include "tamsel/groups/group_parse.h"

namespace ostrel::tamsel {
namespace {

struct SendData {
  std::shared_ptr<const GroupMetaCache> entry;
  std::vector<LIDMapping> pairs;
  std::vector<RedactedPhoneEntry> redacted_phones;
};

SendData BuildSendData(const GroupInfo& group) {
  SendData data;
  auto entry = std::make_shared<GroupMetaCache>();
  entry->addressing_mode = group.addressing_mode;
  entry->community_announcement_group =
      group.group_announce.is_announce && group.group_is_default_sub.is_default_sub_group;
  for (const GroupParticipant& participant : group.participants) {
    entry->members.push_back(participant.jid);
    if (!participant.phone_number.IsEmpty() && !participant.lid.IsEmpty()) {
      data.pairs.push_back({.lid = participant.lid, .pn = participant.phone_number});
    }
    if (!participant.display_name.empty() && !participant.lid.IsEmpty()) {
      data.redacted_phones.push_back(
          {.jid = participant.lid, .redacted_phone = participant.display_name});
    }
  }
  data.entry = std::move(entry);
  return data;
}

}  // namespace

GroupCache::GroupCache(SendGroupIQ send_group_iq, LIDStore* lids, ContactStore* contacts,
                       Logger log)
    : send_group_iq_(std::move(send_group_iq)),
      lids_(lids),
      contacts_(contacts),
      log_(std::move(log)) {}

Result<GroupInfo> GroupCache::GetGroupInfo(const Context& ctx, const JID& jid) {
  // The lock only for the cache put: a query that waits long must not hold up the sends and the
  // group notifications that use the cache meanwhile.
  return FetchGroupInfo(ctx, jid, true);
}

Result<GroupInfo> GroupCache::FetchGroupInfo(const Context& ctx, const JID& jid, bool lock) {
  auto answer =
      send_group_iq_(ctx, "get", jid, MakeNode("query", {{"request", std::string("interactive")}}));
  if (!answer) {
    if (answer.error().Is(kErrIQNotFound)) {
      return Fail(Error(kErrGroupNotFound).CausedBy(answer.error()));
    }
    if (answer.error().Is(kErrIQForbidden)) {
      return Fail(Error(kErrNotInGroup).CausedBy(answer.error()));
    }
    return Fail(answer.error());
  }
  const auto [group_node, found] = answer->GetOptionalChildByTag({"group"});
  if (!found) return Fail(MakeElementMissingError("group", "response to group info query"));

  GroupInfo group;
  if (auto parsed = ParseGroupNode(*group_node, log_, group); !parsed) {
    return Fail(Error::WithDetail(parsed.error().text(), group).CausedBy(parsed.error()));
  }
  SendData data = BuildSendData(group);
  if (lock) {
    const std::lock_guard held(mutex_);
    Store(group.jid, std::move(data.entry));
  } else {
    Store(group.jid, std::move(data.entry));
  }
  if (lids_) {
    if (auto stored = lids_->PutManyLIDMappings(ctx, data.pairs); !stored) {
      log_.Warnf("Failed to store LID mappings for members of {}: {}", jid, stored.error());
    }
  }
  if (contacts_) {
    if (auto stored = contacts_->PutManyRedactedPhones(ctx, data.redacted_phones); !stored) {
      log_.Warnf("Failed to store redacted phones for members of {}: {}", jid, stored.error());
    }
  }
  return group;
}

Result<std::shared_ptr<const GroupMetaCache>> GroupCache::GetCachedGroupData(const Context& ctx,
                                                                             const JID& jid) {
  const std::lock_guard lock(mutex_);
  if (const auto found = groups_.find(jid); found != groups_.end()) return found->second;
  TRY(FetchGroupInfo(ctx, jid, false));
  const auto found = groups_.find(jid);
  if (found == groups_.end()) {
    return Fail("the answer about {} described another group", jid);
  }
  return found->second;
}

std::pair<std::vector<LIDMapping>, std::vector<RedactedPhoneEntry>> GroupCache::CacheGroupInfo(
    const GroupInfo& group) {
  SendData data = BuildSendData(group);
  {
    const std::lock_guard lock(mutex_);
    Store(group.jid, std::move(data.entry));
  }
  return {std::move(data.pairs), std::move(data.redacted_phones)};
}

void GroupCache::Store(const JID& group, std::shared_ptr<const GroupMetaCache> entry) {
  groups_.insert_or_assign(group, std::move(entry));
}

void GroupCache::AddMembers(const JID& group, const std::vector<JID>& joined) {
  const std::lock_guard lock(mutex_);
  const auto found = groups_.find(group);
  if (found == groups_.end()) return;
  auto edited = std::make_shared<GroupMetaCache>(*found->second);
  // A member announced twice is still one member: a send must reach each device once.
  for (const JID& member : joined) {
    if (std::ranges::find(edited->members, member) == edited->members.end()) {
      edited->members.push_back(member);
    }
  }
  found->second = std::move(edited);
}

void GroupCache::RemoveMembers(const JID& group, const std::vector<JID>& left) {
  const std::lock_guard lock(mutex_);
  const auto found = groups_.find(group);
  if (found == groups_.end()) return;
  auto edited = std::make_shared<GroupMetaCache>(*found->second);
  std::erase_if(edited->members,
                [&](const JID& member) { return std::ranges::find(left, member) != left.end(); });
  found->second = std::move(edited);
}

void GroupCache::Forget(const JID& group) {
  const std::lock_guard lock(mutex_);
  groups_.erase(group);
}

}  // namespace ostrel::tamsel
