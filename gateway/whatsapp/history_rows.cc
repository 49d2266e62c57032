#include "gateway/whatsapp/history_rows.h"

namespace ostrel::gateway::whatsapp {

Result<HistoryRowsStored> StoreHistoryRows(const Context& ctx, UnitOfWork* uow,
                                           MessageProjectionRepository& messages,
                                           RemoteProjectionRepository& remotes,
                                           const std::vector<projections::Message>& rows) {
  HistoryRowsStored stored;
  const auto work = [&](const Context& tx) -> Result<void> {
    TRY_ASSIGN(stored.inserted, messages.UpsertAllIfNew(tx, rows));
    if (auto applied = remotes.ApplyHistoricalMessages(tx, rows); !applied) {
      stored.previews_failed = applied.error();
    }
    return {};
  };
  if (uow != nullptr) {
    TRY(uow->Execute(ctx, work));
  } else {
    TRY(work(ctx));
  }
  return stored;
}

}  // namespace ostrel::gateway::whatsapp
