/*
 * Makes one health call and sorts it by its failure alone, dropping the decoded document, so a 200
 * that says "not_ready" still counts as healthy.
 */
#include "desktop/sidecars/probe.h"

#include <optional>

namespace ostrel::sidecars {
namespace {

// Reduces the two answer types to one, so that both branches in Probe have the same type.
template <typename Answer>
std::optional<Error> FailureOf(const Result<Answer>& result) {
  if (result) return std::nullopt;
  return result.error();
}

}  // namespace

ProbeOutcome Probe(const HealthClient& health, const Context& ctx, SidecarService service) {
  const std::optional<Error> failure = service == SidecarService::kDaemon
                                           ? FailureOf(health.DaemonHealth(ctx))
                                           : FailureOf(health.GatewayHealth(ctx));
  if (!failure) return ProbeHealthy{};
  if (const auto status = HealthFailureStatus(*failure)) return ProbeUnhealthy{*status};
  return ProbeUnreachable{};
}

}  // namespace ostrel::sidecars
