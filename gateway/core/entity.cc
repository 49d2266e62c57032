/*
 * Makes and rebuilds entities and keeps their pending domain events: new ones get an identifier
 * and the clock's time, stored ones take over the given fields.
 */
#include "gateway/core/entity.h"

#include <utility>

namespace ostrel::gateway {

ID NewID() { return IDFromUUID(Uuid::Random()); }

ID IDFromUUID(const Uuid& uuid) {
  ID id;
  id.value_ = uuid;
  return id;
}

Result<void> BaseEntity::IncrementVersion(const Clock& clock) {
  ++version;
  updated_at = clock.Now();
  return {};
}

void BaseEntity::AddDomainEvent(DomainEventPtr event) {
  domain_events_.push_back(std::move(event));
}

std::vector<DomainEventPtr> BaseEntity::PullDomainEvents() {
  // The exchange leaves an empty list behind, so a second call returns nothing until another event
  // is added.
  return std::exchange(domain_events_, {});
}

BaseEntity NewBaseEntity(const NewBaseEntityParams& params, const Clock& clock) {
  BaseEntity entity;
  entity.created_at = clock.Now();
  // Copied, not read from the clock again, so both times of a new entity are equal.
  entity.updated_at = entity.created_at;
  entity.id = params.id.IsZero() ? NewID() : params.id;
  entity.version = 1;
  return entity;
}

BaseEntity ReconstructBaseEntity(const ReconstructBaseEntityParams& params) {
  BaseEntity entity;
  entity.id = IDFromUUID(params.id);
  entity.created_at = params.created_at;
  entity.updated_at = params.updated_at;
  entity.version = params.version;
  return entity;
}

}  // namespace ostrel::gateway
