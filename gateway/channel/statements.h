#pragma once

// What the repositories of this folder share to build and run their statements.

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/sql/pool.h"

namespace ostrel::gateway {

// "(?1,?2),(?3,?4)" for `rows` groups of `per_row` numbered placeholders. Only counts go in, so
// the text never carries outside input.
std::string PlaceholderGroups(std::size_t rows, int per_row);

// Prepares `sql` on the context's transaction or a connection of its own, binds it with
// `bind(statement)`, and steps it to the end; `row(statement)` sees each row it returns.
template <typename Bind, typename Row>
Result<void> RunStatement(sql::Pool& db, const Context& ctx, const std::string& sql, Bind bind,
                          Row row) {
  return db.With(ctx, [&](sql::Connection& connection) -> Result<void> {
    TRY_ASSIGN(sql::Statement statement, connection.Prepare(ctx, sql));
    TRY(bind(statement));
    while (true) {
      TRY_ASSIGN(const bool more, statement.Step());
      if (!more) return {};
      TRY(row(statement));
    }
  });
}

template <typename Bind>
Result<void> RunStatement(sql::Pool& db, const Context& ctx, const std::string& sql, Bind bind) {
  return RunStatement(db, ctx, sql, bind, [](sql::Statement&) -> Result<void> { return {}; });
}

}  // namespace ostrel::gateway
