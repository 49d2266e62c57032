#pragma once

// The messages of one history chunk into the read models: the rows that are new, and the chats'
// previews moved to them.

#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gateway/channel/message_repository.h"
#include "gateway/channel/remote_repository.h"
#include "gateway/core/unit_of_work.h"

namespace ostrel::gateway::whatsapp {

struct HistoryRowsStored {
  int inserted = 0;
  // Why the previews could not be moved; the rows are stored all the same.
  std::optional<Error> previews_failed;
};

// In one unit of work for the whole chunk, so that a chunk of tens of thousands of messages costs
// one commit rather than one for each message and preview, and its rows land all or none. Without
// a unit of work each statement commits by itself. Fails, with no row stored, only when the rows
// could not be stored.
Result<HistoryRowsStored> StoreHistoryRows(const Context& ctx, UnitOfWork* uow,
                                           MessageProjectionRepository& messages,
                                           RemoteProjectionRepository& remotes,
                                           const std::vector<projections::Message>& rows);

}  // namespace ostrel::gateway::whatsapp
