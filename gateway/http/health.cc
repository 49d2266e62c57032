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

HealthComponent ChannelDiagnostic(sql::Pool& db, const Context& ctx) {
  const auto status = db.QueryRow<std::string>(
      ctx, "SELECT status FROM gateway_channels ORDER BY updated_at DESC LIMIT 1");
  if (!status) return {.status = "up", .detail = "unreadable: " + status.error().text()};
  return {.status = "up", .detail = status->value_or("NONE")};
}

}  // namespace

HealthController::HealthController(sql::Pool& db)
    : db_(db),
      metadata_({.path = "/health",
                 .method = "GET",
                 .operation_id = "Health",
                 .description = "Readiness do gateway: o SQLite compartilhado responde (canal "
                                "WhatsApp entra só como diagnóstico)",
                 .tags = {"Health"},
                 .is_public = true,
                 .response = &json::Codec<HealthOutput>::kType}) {}

void HealthController::Handle(Request& request, ResponseWriter& writer) {
  const Context ctx = request.context.WithTimeout(kProbeBudget);
  HealthOutput output;
  output.components["db"] = CheckDatabase(db_, ctx);
  output.components["channel"] = ChannelDiagnostic(db_, ctx);
  bool ready = true;
  for (const auto& [name, component] : output.components) {
    if (component.gate && component.status != "up") ready = false;
  }
  output.status = ready ? "ok" : "not_ready";
  RespondJSON(writer, ready ? 200 : 503, output);
}

}  // namespace ostrel::gateway
