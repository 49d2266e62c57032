#include "gateway/whatsapp/history_rows.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "base/defer.h"

namespace ostrel::gateway::whatsapp {

namespace {

// Tens of thousands of rows and their indexes outgrow the engine's default page cache of 2 MiB,
// and then every insert reads back pages it has just written: a chunk of 50,000 messages would
// cost twenty times one of 5,000 rather than ten. The transaction's connection gets this much
// (in KiB) while the chunk is stored, and its own size back before the commit, which needs no
// cache; the pages are taken only as the rows need them.
constexpr std::int64_t kChunkCacheKiB = 64 * 1024;

}  // namespace

Result<HistoryRowsStored> StoreHistoryRows(const Context& ctx, UnitOfWork* uow,
                                           MessageProjectionRepository& messages,
                                           RemoteProjectionRepository& remotes,
                                           const std::vector<projections::Message>& rows,
                                           const WithHistoryRows& with) {
  HistoryRowsStored stored;
  const auto work = [&](const Context& tx) -> Result<void> {
    sql::Transaction* const transaction = TxFromContext(tx);
    std::optional<std::int64_t> cache_size;
    if (transaction != nullptr) {
      sql::Connection& connection = transaction->connection();
      TRY_ASSIGN(cache_size, connection.QueryRow<std::int64_t>(tx, "PRAGMA cache_size"));
      TRY(connection.ExecScript(tx, fmt::format("PRAGMA cache_size = -{}", kChunkCacheKiB)));
    }
    // A size that could not be put back only leaves the connection a larger cache.
    const Defer restore([&] {
      if (cache_size) {
        (void)transaction->connection().ExecScript(
            Context(), fmt::format("PRAGMA cache_size = {}", *cache_size));
      }
    });
    TRY_ASSIGN(stored.inserted, messages.UpsertAllIfNew(tx, rows));
    if (auto applied = remotes.ApplyHistoricalMessages(tx, rows); !applied) {
      stored.previews_failed = applied.error();
    }
    if (with) TRY(with(tx, stored.inserted));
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
