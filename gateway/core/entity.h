#pragma once

// The identifier of entities and the part that every aggregate shares.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "gateway/core/events.h"

namespace ostrel::gateway {

// A UUID that names an entity. The default one is the nil UUID.
class ID {
 public:
  constexpr ID() = default;

  const Uuid& UUID() const { return value_; }
  // Lower case, 36 characters.
  std::string String() const { return value_.String(); }
  std::string Value() const { return String(); }
  const ByteArray<16>& Bytes() const { return value_.bytes(); }
  bool Equals(const ID& other) const { return value_ == other.value_; }
  bool IsZero() const { return value_.IsZero(); }

  friend auto operator<=>(const ID&, const ID&) = default;

 private:
  friend ID IDFromUUID(const Uuid& uuid);
  Uuid value_;
};

// Version 4, from the secure random source.
ID NewID();
ID IDFromUUID(const Uuid& uuid);

struct NewBaseEntityParams {
  ID id;
};

struct ReconstructBaseEntityParams {
  Uuid id;
  Time created_at;
  Time updated_at;
  std::int64_t version = 0;
};

// Identifier, times, a version that counts changes from 1, and the domain events raised and not
// yet stored. Not synchronised: an aggregate belongs to the thread that loaded or made it.
class BaseEntity {
 public:
  ID id;
  Time created_at;
  Time updated_at;
  std::int64_t version = 0;

  // Records a change: the next version, and now as the update time.
  Result<void> IncrementVersion(const Clock& clock = SystemClock());
  void AddDomainEvent(DomainEventPtr event);
  // Hands over the pending events in the order raised and forgets them.
  std::vector<DomainEventPtr> PullDomainEvents();

 private:
  std::vector<DomainEventPtr> domain_events_;
};

// A new entity at version 1, created and updated now; its identifier is the given one unless that
// is zero, else a new one.
BaseEntity NewBaseEntity(const NewBaseEntityParams& params = {},
                         const Clock& clock = SystemClock());
// An entity as stored, taken over unchanged and without pending events.
BaseEntity ReconstructBaseEntity(const ReconstructBaseEntityParams& params);

}  // namespace ostrel::gateway

template <>
struct fmt::formatter<ostrel::gateway::ID> : ostrel::FormatAs<&ostrel::gateway::ID::String> {};
