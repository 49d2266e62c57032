/*
 * Answers the readiness probe from two queries on the shared database. Handle collects one
 * component for the database and one for the newest channel, then derives the overall status from
 * the components marked as gates. A failed query becomes the text of a component, not an error of
 * the request, so the JSON answer keeps its shape.
 */
#include "gateway/http/health.h"

#include "gateway/http/respond.h"

namespace ostrel::gateway {
namespace {

// Both checks together get this long, so that a stuck database still gets a quick answer.
constexpr Duration kProbeBudget = 2s;

HealthComponent CheckDatabase(sql::Pool& db, const Context& ctx) {
  const auto one = db.QueryRow<std::int64_t>(ctx, "SELECT 1");
  if (!one) return {.status = "down", .gate = true, .detail = one.error().text()};
  return {.status = "up", .gate = true};
}

HealthComponent ChannelDiagnostic(sql::Pool& db, const Context& ctx,
                                  const HealthController::Reported& reported) {
  const auto row = db.QueryRow<std::string, std::string>(
      ctx, "SELECT id, status FROM gateway_channels ORDER BY updated_at DESC LIMIT 1");
  // The outer result is the query's and the inner optional the row's: a failed query, as with a
  // missing table, and an empty table both leave the status "up".
  if (!row) return {.status = "up", .detail = "unreadable: " + row.error().text()};
  if (!*row) return {.status = "up", .detail = "NONE"};
  const auto& [id, stored] = **row;
  return {.status = "up", .detail = reported ? reported(id, stored) : stored};
}

}  // namespace

HealthController::HealthController(sql::Pool& db, Reported reported)
    : db_(db),
      reported_(std::move(reported)),
      metadata_({.path = "/health",
                 .method = "GET",
                 .operation_id = "Health",
                 .description = "Readiness do gateway: o SQLite compartilhado responde (canal "
                                "WhatsApp entra só como diagnóstico)",
                 .tags = {"Health"},
                 .is_public = true,
                 .response = &json::Codec<HealthOutput>::kType}) {}

void HealthController::Handle(Request& request, ResponseWriter& writer) {
  // One deadline covers both queries: if the first takes 1.5s, the second has 0.5s left.
  const Context ctx = request.context.WithTimeout(kProbeBudget);
  HealthOutput output;
  output.components["db"] = CheckDatabase(db_, ctx);
  output.components["channel"] = ChannelDiagnostic(db_, ctx, reported_);
  bool ready = true;
  for (const auto& [name, component] : output.components) {
    if (component.gate && component.status != "up") ready = false;
  }
  output.status = ready ? "ok" : "not_ready";
  RespondJSON(writer, ready ? 200 : 503, output);
}

}  // namespace ostrel::gateway
