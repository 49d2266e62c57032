#include "gateway/core/unit_of_work.h"

namespace ostrel::gateway {

Result<void> SqliteUnitOfWork::Execute(const Context& ctx, const Work& work) {
  if (db_.Joined(ctx) != nullptr) return work(ctx);

  TRY_ASSIGN_PREFIX(sql::Transaction transaction, db_.Begin(ctx), "sqlite unit of work: begin");
  // A failure or an exception of the work leaves the transaction to roll back.
  TRY(work(ctx.WithTransaction(&transaction)));
  TRY_PREFIX(transaction.Commit(), "sqlite unit of work: commit");
  if (notify_ != nullptr) (void)notify_->Notify(ctx, "");
  return {};
}

}  // namespace ostrel::gateway
