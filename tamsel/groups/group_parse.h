#pragma once

// Reading the group nodes of group answers and notifications.

#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/binary/node.h"
#include "tamsel/groups/group_info.h"
#include "tamsel/store/stores.h"

namespace ostrel::tamsel {

// The group that `node` describes, filled as far as it parses. Problems of the group's own
// attributes are the error (an error list); problems inside a child are only logged on `log`.
// The partial group is returned through `group` in both cases.
Result<void> ParseGroupNode(const Node& node, const Logger& log, GroupInfo& group);

// One member. The errors of `attrs` (the reader of `node`) are left there for the caller.
GroupParticipant ParseParticipant(AttrUtility& attrs, const Node& node);

// A group reference; returned with the reader's errors, if any, through `target`.
Result<void> ParseGroupLinkTargetNode(const Node& node, GroupLinkTarget& target);

struct ParticipantList {
  std::vector<JID> participants;
  std::vector<LIDMapping> lid_pairs;
};
// The members of a bare list, and the LID and phone-number pairs it reveals. Children without a
// JID, and of other tags, are skipped.
ParticipantList ParseParticipantList(const Node& node);

}  // namespace ostrel::tamsel
