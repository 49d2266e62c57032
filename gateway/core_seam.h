#pragma once

// SEAM: the subset of gateway/core (config.h, store.h) that the composition root uses, until
// gateway/core lands; the same names, so that the merge replaces this include by those and deletes
// these two files. The stand-in reads no ".env" file, takes no lock and runs no migrations.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sql/pool.h"

namespace ostrel::gateway {

struct Config {
  std::string port;
  std::string channel_event_group_id;
  std::string environment;
  std::string data_dir;
  bool test_ingress = false;
  std::string global_api_key;
  std::string tamsel_log_level;
  std::vector<std::string> allowed_origins;
};

Result<Config> Load(const std::string& working_dir = ".");

class SqliteStore {
 public:
  explicit SqliteStore(std::unique_ptr<sql::Pool> pool, std::string path)
      : pool_(std::move(pool)), path_(std::move(path)) {}
  sql::Pool& DB() const { return *pool_; }
  const std::string& Path() const { return path_; }
  void Close() { pool_->Close(); }

 private:
  std::unique_ptr<sql::Pool> pool_;
  std::string path_;
};

Result<std::unique_ptr<SqliteStore>> NewSqliteStore(const Context& ctx, std::string_view data_dir);

}  // namespace ostrel::gateway
