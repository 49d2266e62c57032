#pragma once

// The product schema of the shared database, as numbered SQL files applied once each. The daemon
// applies its own copies of the same files and records them in the same ledger, so every file is
// applied exactly once, by whichever process gets there first.

#include <span>
#include <string>

#include "base/context.h"
#include "base/embedded_file.h"
#include "base/error.h"

namespace ostrel::gateway {

inline constexpr std::string_view kMigrationsLedger = "_sqlite_migrations";
// What separates the statements of a file.
inline constexpr std::string_view kStatementBreakpoint = "--> statement-breakpoint";

// The files built into the program, each under "migrations/" and its name.
std::span<const EmbeddedFile> MigrationFiles();

// Applies to the database at `db_path` every ".sql" file directly under "migrations/" in `files`
// that the ledger does not hold, in name order: each in one immediate transaction that checks the
// ledger again, runs the file's statements and records it, or leaves no trace. Waits up to 30 s for
// another writer.
Result<void> ApplyMigrations(const Context& ctx, const std::string& db_path,
                             std::span<const EmbeddedFile> files = MigrationFiles());

}  // namespace ostrel::gateway
