#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/json/fields.h"
#include "base/sql/pool.h"
#include "gateway/http/router.h"

namespace ostrel::gateway {

struct HealthComponent {
  std::string status;  // "up" or "down"
  bool gate = false;   // whether it decides readiness
  std::string detail;

  static constexpr auto JsonFields() {
    return json::Fields("HealthComponent", json::Field("status", &HealthComponent::status),
                        json::Field("gate", &HealthComponent::gate),
                        json::Field("detail", &HealthComponent::detail).OmitEmpty());
  }
};

struct HealthOutput {
  std::string status;  // "ok" or "not_ready"
  std::map<std::string, HealthComponent> components;

  static constexpr auto JsonFields() {
    return json::Fields("HealthOutput", json::Field("status", &HealthOutput::status),
                        json::Field("components", &HealthOutput::components));
  }
};

// GET /api/health, the readiness probe: 200 "ok" while the shared database answers, else 503
// "not_ready". The state of the most recently changed channel rides along as a diagnostic that
// never decides readiness. Public: no authentication, no request log.
class HealthController final : public Controller {
 public:
  // The status to report of the channel `id` whose row says `stored`: what its live channel says,
  // where there is one.
  using Reported = std::function<std::string(std::string_view id, std::string_view stored)>;

  // Without `reported`, the row's status.
  explicit HealthController(sql::Pool& db, Reported reported = {});

  void Handle(Request& request, ResponseWriter& writer) override;
  const ControllerMetadata& Metadata() const override { return metadata_; }

 private:
  sql::Pool& db_;
  const Reported reported_;
  const ControllerMetadata metadata_;
};

}  // namespace ostrel::gateway
