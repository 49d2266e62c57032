#pragma once

// The client's tables and their versioned upgrades. The version table holds one row: the version
// the database is at, and the oldest version whose code may still use it.

#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sql/pool.h"

namespace ostrel::tamsel::sqlstore {

// The database was upgraded by code newer than this, past what this code can use.
inline constexpr ErrorKind kErrUnsupportedVersion{"unsupported database version"};

inline constexpr std::string_view kVersionTable = "tamsel_version";
inline constexpr int kLatestVersion = 13;

// One step from `from` to `to`, in one transaction, leaving `compat` in the version table.
struct UpgradeStep {
  int from = 0;
  int to = 0;
  int compat = 0;
  std::string_view name;
  std::span<const std::string_view> sql;
};

// The steps of the client's tables, by source version.
std::span<const UpgradeStep> UpgradeSteps();

// Brings the tables to kLatestVersion, step by step from where they are. A new database gets the
// latest schema at once. A database upgraded by newer code is used as it is, if its compat allows;
// otherwise this fails with kErrUnsupportedVersion and changes nothing. A failing step is rolled
// back and the database stays at the step before; running again resumes there.
Result<void> Upgrade(const Context& ctx, sql::Pool& pool);

// Indexes that serve this code's lookups beyond what the versioned schema holds. They are made
// when missing each time a store opens, not by an upgrade step, so the version row stays what
// other code reading the same file expects; they change no row and no query's result.
Result<void> EnsureLookupIndexes(const Context& ctx, sql::Pool& pool);

}  // namespace ostrel::tamsel::sqlstore
