#pragma once

// The client's own tables in the gateway's database file: a pool of its own on the same file (WAL,
// busy time-out 5 s, foreign keys on, which the device cascades need), and the device container
// over it, upgraded on opening. Shared by every channel; it outlives them.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sql/pool.h"
#include "tamsel/store/sql/container.h"

namespace ostrel::gateway::whatsapp {

struct TamselStore {
  std::unique_ptr<sql::Pool> db;
  std::shared_ptr<tamsel::sqlstore::Container> container;
};

// Opens `path` as a plain file name. `log_level` ("DEBUG", "INFO", "WARN" or "ERROR", any case;
// empty for everything) is the level of the store's log lines.
Result<TamselStore> NewTamselStore(const Context& ctx, const std::string& path,
                                   std::string_view log_level);

}  // namespace ostrel::gateway::whatsapp
