/*
 * Reads the gateway's settings from environment variables and opens its SQLite database file. Load
 * fails only on an unknown environment name; NewSqliteStore fails when the directory cannot be
 * made or the pool cannot be opened.
 */
#include "gateway/core_seam.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/environment.h"
#include "base/text.h"

namespace ostrel::gateway {

Result<Config> Load(const std::string&) {
  Config config;
  // The inner call supplies the default of the outer one: CHANNEL_PORT goes before PORT, and
  // "3032" serves when neither is set. The other nested lookups work alike.
  config.port = GetEnv("CHANNEL_PORT", GetEnv("PORT", "3032"));
  config.channel_event_group_id = GetEnv("CHANNEL_EVENT_GROUP_ID", "ostrel-gateway");
  config.environment = GetEnv("CHANNEL_ENVIRONMENT", GetEnv("ENVIRONMENT", "DEVELOPMENT"));
  config.data_dir = GetEnv("OSTREL_DATA_DIR");
  // Only the exact text "true" turns this on; "1" or "TRUE" leaves it off.
  config.test_ingress = GetEnv("OSTREL_E2E") == "true";
  config.global_api_key = GetEnv("CHANNEL_GLOBAL_API_KEY", GetEnv("GLOBAL_API_KEY"));
  config.tamsel_log_level = GetEnv("TAMSEL_LOG_LEVEL", "WARN");
  const std::string origins = GetEnv("CHANNEL_ALLOWED_ORIGINS", GetEnv("ALLOWED_ORIGINS"));
  for (const std::string_view origin : Split(origins, ',')) {
    // Blank pieces are dropped, so "a, ,b" gives two origins and an unset variable none.
    if (!Trim(origin).empty()) config.allowed_origins.emplace_back(Trim(origin));
  }
  // The comparison is case-sensitive: "production" is refused.
  if (config.environment != "DEVELOPMENT" && config.environment != "STAGING" &&
      config.environment != "PRODUCTION") {
    return Fail(
        "MISSING_ENVIRONMENT_VARIABLE: invalid config: Key: 'Config.Environment' "
        "Error:Field validation for 'Environment' failed on the 'oneof' tag");
  }
  return config;
}

Result<std::unique_ptr<SqliteStore>> NewSqliteStore(const Context& ctx, std::string_view data_dir) {
  std::string dir(data_dir);
  // "/ostrel" is appended to the default only; a directory passed in is used as it stands.
  if (dir.empty()) dir = GetEnv("XDG_CONFIG_HOME", GetEnv("HOME") + "/.config") + "/ostrel";
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return Fail("sqlite store: mkdir data dir {}: {}", Quote(dir), error.message());
  const std::string path = dir + "/ostrel.db";
  TRY_ASSIGN_PREFIX(auto pool, sql::Pool::Open(ctx, {{.path = path}}), "sqlite store: open {}",
                    Quote(path));
  return std::make_unique<SqliteStore>(std::move(pool), path);
}

}  // namespace ostrel::gateway
