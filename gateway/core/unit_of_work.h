#pragma once

// One transaction of the shared database around a piece of work, handed to every repository
// through the work's context, so that an aggregate's rows, its events and their outbox rows commit
// together or not at all.

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/sql/pool.h"
#include "gateway/core/polling.h"

namespace ostrel::gateway {

using Work = std::function<Result<void>(const Context& ctx)>;

class UnitOfWork {
 public:
  virtual ~UnitOfWork() = default;
  // Runs `work` in a transaction and returns its error unchanged, or a begin or commit failure.
  // Inside another unit it runs on that one's transaction, and only the outermost commits.
  virtual Result<void> Execute(const Context& ctx, const Work& work) = 0;
};

// The transaction that an enclosing unit of work put into the context, or null.
inline sql::Transaction* TxFromContext(const Context& ctx) { return ctx.transaction(); }

// Write transactions begin immediately, so units of work wait for one another at their start
// (at most the pool's busy time-out). Each outermost commit tells `notify`, if there is one.
class SqliteUnitOfWork final : public UnitOfWork {
 public:
  SqliteUnitOfWork(sql::Pool& db, CommitNotifier* notify) : db_(db), notify_(notify) {}

  Result<void> Execute(const Context& ctx, const Work& work) override;

 private:
  sql::Pool& db_;
  CommitNotifier* notify_;
};

}  // namespace ostrel::gateway
