#pragma once

// The messages of one history chunk into the read models: the rows that are new, and the chats'
// previews moved to them.

#include <functional>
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

// What is stored with the rows, in their transaction, given how many were new.
using WithHistoryRows = std::function<Result<void>(const Context& tx, int inserted)>;

// In one unit of work for the whole chunk, so that a chunk of tens of thousands of messages costs
// one commit rather than one for each message and preview, and its rows land all or none, with
// what `with` stores (the chunk's summary event). Without a unit of work each statement commits
// by itself. Fails, with nothing stored, only when the rows or what `with` stores could not be.
Result<HistoryRowsStored> StoreHistoryRows(const Context& ctx, UnitOfWork* uow,
                                           MessageProjectionRepository& messages,
                                           RemoteProjectionRepository& remotes,
                                           const std::vector<projections::Message>& rows,
                                           const WithHistoryRows& with = {});

}  // namespace ostrel::gateway::whatsapp
