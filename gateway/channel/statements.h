#pragma once

// What the repositories of this folder share to build and run their statements.

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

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

// Steps `statement` to the end and gives `read(statement)` of each row. A step that fails ends the
// reading and lands in `failure` as the engine gave it, so that the caller prefixes it apart from
// the statement's preparation and binding.
template <typename Read>
auto ReadRows(sql::Statement& statement, Result<void>& failure, Read read) {
  std::vector<std::invoke_result_t<Read&, sql::Statement&>> rows;
  while (true) {
    Result<bool> more = statement.Step();
    if (!more) {
      failure = Fail(more.error());
      break;
    }
    if (!*more) break;
    rows.push_back(read(statement));
  }
  return rows;
}

}  // namespace ostrel::gateway
