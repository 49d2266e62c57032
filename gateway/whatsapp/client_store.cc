/*
 * Opens a connection pool on the given SQLite file, builds the client's device container over it
 * and upgrades the schema, so a caller gets either a store ready for use or an error naming the
 * step that failed.
 */
#include "gateway/whatsapp/client_store.h"

#include "base/log.h"
#include "base/text.h"

namespace ostrel::gateway::whatsapp {
namespace {

// An empty or unknown level writes everything.
LogLevel StoreLogLevel(std::string_view text) {
  return ParseLogLevel(text).value_or(LogLevel::kDebug);
}

}  // namespace

Result<TamselStore> NewTamselStore(const Context& ctx, const std::string& path,
                                   std::string_view log_level) {
  TamselStore store;
  auto pool = sql::Pool::Open(
      ctx, {{.path = path, .busy_timeout = std::chrono::seconds(5), .foreign_keys = true}});
  if (!pool) return Fail(pool.error().Wrap(fmt::format("tamsel store: open {}", Quote(path))));
  store.db = *std::move(pool);
  Logger log = StdoutLogger("tamsel-db", StoreLogLevel(log_level));
  // The container is built on a reference to the pool, whose address stays the same when `store`
  // is moved out.
  TRY_ASSIGN_PREFIX(store.container,
                    tamsel::sqlstore::Container::NewWithDB(*store.db, "sqlite", log),
                    "tamsel store: upgrade schema");
  TRY_PREFIX(store.container->Upgrade(ctx), "tamsel store: upgrade schema");
  Log().Info("tamsel sqlstore initialized (shared sqlite)", {{"path", path}});
  return store;
}

}  // namespace ostrel::gateway::whatsapp
