#pragma once

// Group notifications: the account joined a group, or a group changed. Each becomes one event,
// and the member cache follows the joins and leaves.

#include <variant>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "tamsel/binary/node.h"
#include "tamsel/connection/account_events.h"
#include "tamsel/groups/group_cache.h"
#include "tamsel/store/stores.h"

namespace ostrel::tamsel {

struct GroupNotification {
  std::variant<events::JoinedGroup, events::GroupInfo> event;
  // The member identities the notification reveals, for the caller to store.
  std::vector<LIDMapping> lid_pairs;
  std::vector<RedactedPhoneEntry> redacted_phones;
};

// A "w:gp2" notification. A notification that fails changes nothing, the cache included.
// `cache` takes a created group and the joins and leaves of a cached one.
Result<GroupNotification> ParseGroupNotification(const Node& node, GroupCache& cache,
                                                 const Logger& log,
                                                 std::string_view invite_link_prefix);

// A "create" child of a "w:gp2" notification: the group the account was added to, cached.
Result<GroupNotification> ParseGroupCreate(const Node& notification, const Node& create,
                                           GroupCache& cache, const Logger& log);
// The joins and leaves of `change`, in a group that `cache` holds.
void UpdateGroupParticipantCache(GroupCache& cache, const events::GroupInfo& change);
// The change alone, without touching any cache. Member lists and pairs of several member
// children add up.
Result<GroupNotification> ParseGroupChange(const Node& node, std::string_view invite_link_prefix);

}  // namespace ostrel::tamsel
