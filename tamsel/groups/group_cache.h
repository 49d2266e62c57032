#pragma once

// Group information from the service, and per group the few facts that sending needs.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "tamsel/binary/node.h"
#include "tamsel/groups/group_info.h"
#include "tamsel/store/stores.h"

namespace ostrel::tamsel {

// What a group send needs of a group. Immutable once cached: an edit caches a new one, so a
// member list handed out stays as it was.
struct GroupMetaCache {
  std::string addressing_mode;  // "lid" when members are addressed by LID
  bool community_announcement_group = false;
  std::vector<JID> members;
};

// The cache of group send data, filled from group queries. Thread-safe; one lock guards it all,
// held across the query of a send's miss so that concurrent sends to a new group ask only once.
// GetGroupInfo takes it only to put what its query found.
class GroupCache {
 public:
  // One "w:g2" query of `type` to `to` with one content node; the whole answer node.
  using SendGroupIQ = std::function<Result<Node>(const Context& ctx, std::string_view type,
                                                 const JID& to, Node content)>;

  // `lids` and `contacts` (either may be null) must outlive this object.
  GroupCache(SendGroupIQ send_group_iq, LIDStore* lids, ContactStore* contacts, Logger log);

  // Asks the service for the group, caches its send data and stores the member identities it
  // reveals. Fails with kErrGroupNotFound or kErrNotInGroup (also matching the query's error);
  // a group node that does not parse fails with the partial group as the error's detail
  // (error.As<GroupInfo>()), and nothing is cached.
  Result<GroupInfo> GetGroupInfo(const Context& ctx, const JID& jid);

  // The send data of a group, asked for when not cached.
  Result<std::shared_ptr<const GroupMetaCache>> GetCachedGroupData(const Context& ctx,
                                                                   const JID& jid);

  // Caches the group's send data, replacing an earlier entry, and returns the identity pairs and
  // redacted phones its members reveal, for the caller to store.
  std::pair<std::vector<LIDMapping>, std::vector<RedactedPhoneEntry>> CacheGroupInfo(
      const GroupInfo& group);

  // Member changes of an already cached group; an uncached one stays uncached.
  void AddMembers(const JID& group, const std::vector<JID>& joined);
  void RemoveMembers(const JID& group, const std::vector<JID>& left);
  // Drops a group's entry, so that the next send asks again.
  void Forget(const JID& group);

 private:
  friend class DangerousInternalClient;

  // Takes mutex_ for the cache put when `lock` is set; without it the caller holds mutex_.
  Result<GroupInfo> FetchGroupInfo(const Context& ctx, const JID& jid, bool lock);
  void Store(const JID& group, std::shared_ptr<const GroupMetaCache> entry);  // requires mutex_

  const SendGroupIQ send_group_iq_;
  LIDStore* const lids_;
  ContactStore* const contacts_;
  const Logger log_;

  std::mutex mutex_;
  std::map<JID, std::shared_ptr<const GroupMetaCache>> groups_;  // guarded by mutex_
};

}  // namespace ostrel::tamsel
