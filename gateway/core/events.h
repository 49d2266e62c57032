#pragma once

// The two envelopes in which everything that happens travels. A domain event records a change of
// one entity and stays in the gateway (stored, dispatched to handlers, streamed); an integration
// event is a message for the daemon. Both are made only by their constructors, which stamp the
// time and derive the identifier from the envelope's own JSON: equal content at an equal time gives
// an equal identifier, any difference another one.

#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "base/error.h"
#include "base/json/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace ostrel::gateway {

// How every domain event is handled alike: stored, dispatched, streamed.
class DomainEventI {
 public:
  virtual ~DomainEventI() = default;
  virtual Uuid GetEntityID() const = 0;
  virtual std::string GetEventName() const = 0;
  virtual std::string GetOwnerID() const = 0;
  // When what it records happened.
  virtual Time GetTime() const = 0;
  // The JSON of the whole event; fails for an event that has no JSON form.
  virtual Result<std::string> ToJson() const = 0;
};

class IntegrationEventI {
 public:
  virtual ~IntegrationEventI() = default;
  virtual std::string GetEventName() const = 0;
  virtual std::string GetOwnerID() const = 0;
  virtual Result<std::string> ToJson() const = 0;
};

// Offered besides by events that carry an identifier; ask with dynamic_cast.
class EventIdProvider {
 public:
  virtual ~EventIdProvider() = default;
  // The canonical text of the identifier.
  virtual std::string GetEventID() const = 0;
};

// Offered besides by events that carry a payload; ask with dynamic_cast.
class PayloadProvider {
 public:
  virtual ~PayloadProvider() = default;
  // The payload's compact JSON; empty when it cannot be encoded.
  virtual std::string GetPayload() const = 0;
};

using DomainEventPtr = std::shared_ptr<const DomainEventI>;
using IntegrationEventPtr = std::shared_ptr<const IntegrationEventI>;

// The namespace of every event identifier: changing it changes every identifier made.
const Uuid& EventIdNamespace();

// The identifier of an envelope whose JSON without "id" is `body`: the version-5 UUID in
// EventIdNamespace() of the body's raw SHA-256 digest. A body that failed to encode gets a random
// one instead.
Uuid HashEventId(const Result<std::string>& body);

// The type's name as people read it, for messages.
std::string TypeName(const std::type_info& type);

template <typename T>
class DomainEvent final : public DomainEventI, public EventIdProvider, public PayloadProvider {
 public:
  DomainEvent() = default;

  Uuid id;
  Uuid entity_id;
  std::string owner_id;
  Time time;
  std::string name;
  T payload{};

  Uuid GetEntityID() const override { return entity_id; }
  std::string GetEventName() const override { return name; }
  std::string GetOwnerID() const override { return owner_id; }
  Time GetTime() const override { return time; }
  std::string GetEventID() const override { return id.String(); }
  std::string GetPayload() const override {
    if constexpr (std::is_same_v<T, json::RawJson>) {
      return payload.text;
    } else {
      return json::Encode(payload).value_or("");
    }
  }
  Result<std::string> ToJson() const override { return json::Encode(*this); }

  static constexpr auto JsonFields() {
    return json::Fields(
        "DomainEvent", json::Field("id", &DomainEvent::id),
        json::Field("entityId", &DomainEvent::entity_id),
        json::Field("ownerId", &DomainEvent::owner_id), json::Field("time", &DomainEvent::time),
        json::Field("name", &DomainEvent::name), json::Field("payload", &DomainEvent::payload));
  }
};

template <typename T>
class IntegrationEvent final : public IntegrationEventI,
                               public EventIdProvider,
                               public PayloadProvider {
 public:
  IntegrationEvent() = default;

  Uuid id;
  std::string owner_id;
  Time time;
  std::string name;
  T payload{};

  std::string GetEventName() const override { return name; }
  std::string GetOwnerID() const override { return owner_id; }
  std::string GetEventID() const override { return id.String(); }
  std::string GetPayload() const override { return json::Encode(payload).value_or(""); }
  Result<std::string> ToJson() const override { return json::Encode(*this); }

  static constexpr auto JsonFields() {
    return json::Fields("IntegrationEvent", json::Field("id", &IntegrationEvent::id),
                        json::Field("ownerId", &IntegrationEvent::owner_id),
                        json::Field("time", &IntegrationEvent::time),
                        json::Field("name", &IntegrationEvent::name),
                        json::Field("payload", &IntegrationEvent::payload));
  }
};

// A domain event whose payload stays undecoded JSON, as the outbox holds it. Its JSON form writes
// an empty payload as null.
using RawDomainEvent = DomainEvent<json::RawJson>;

namespace internal {

// The members that both envelopes hash after their own: owner, time, name and payload.
template <typename Envelope>
void WriteHashedTail(json::Writer& body, const Envelope& event) {
  body.Key("ownerId");
  body.String(event.owner_id);
  body.Key("time");
  json::Write(body, event.time);
  body.Key("name");
  body.String(event.name);
  body.Key("payload");
  json::Write(body, event.payload);
  body.EndObject();
}

}  // namespace internal

// Names are used as given: "channel.message_received", "integration.channel.connected".
template <typename T>
DomainEvent<T> NewDomainEvent(std::string name, Uuid entity_id, std::string owner_id, T payload,
                              const Clock& clock = SystemClock()) {
  DomainEvent<T> event;
  event.entity_id = entity_id;
  event.owner_id = std::move(owner_id);
  event.time = clock.Now();
  event.name = std::move(name);
  event.payload = std::move(payload);

  json::Writer body;
  body.BeginObject();
  body.Key("entityId");
  json::Write(body, event.entity_id);
  internal::WriteHashedTail(body, event);
  event.id = HashEventId(std::move(body).Finish());
  return event;
}

template <typename T>
IntegrationEvent<T> NewIntegrationEvent(std::string name, std::string owner_id, T payload,
                                        const Clock& clock = SystemClock()) {
  IntegrationEvent<T> event;
  event.owner_id = std::move(owner_id);
  event.time = clock.Now();
  event.name = std::move(name);
  event.payload = std::move(payload);

  json::Writer body;
  body.BeginObject();
  internal::WriteHashedTail(body, event);
  event.id = HashEventId(std::move(body).Finish());
  return event;
}

// The typed envelope of any domain event: a copy when it already is one of T; otherwise its
// payload decoded into T, keys matched without regard to letter case, absent keys left empty.
// The identifier is kept when the event has one; the time of a decoded event is the zero time.
template <typename T>
Result<DomainEvent<T>> UnmarshalDomainEvent(const DomainEventI& event) {
  if (const auto* same = dynamic_cast<const DomainEvent<T>*>(&event)) return *same;
  const auto* payload = dynamic_cast<const PayloadProvider*>(&event);
  if (payload == nullptr) {
    return Fail("unexpected event type {} for domain event {}", TypeName(typeid(event)),
                event.GetEventName());
  }
  DomainEvent<T> typed;
  // A raw event's payload is read where it lies: it may be large (a message with media inline).
  const auto* raw = dynamic_cast<const RawDomainEvent*>(&event);
  TRY_ASSIGN_PREFIX(
      typed.payload,
      raw != nullptr ? json::Decode<T>(raw->payload.text) : json::Decode<T>(payload->GetPayload()),
      "failed to unmarshal payload for {}", event.GetEventName());
  if (const auto* with_id = dynamic_cast<const EventIdProvider*>(&event)) {
    typed.id = Uuid::Parse(with_id->GetEventID()).value_or(Uuid());
  }
  typed.entity_id = event.GetEntityID();
  typed.owner_id = event.GetOwnerID();
  typed.time = event.GetTime();
  typed.name = event.GetEventName();
  return typed;
}

// An integration event read back from an outbox row, its payload undecoded.
class RawIntegrationEvent final : public IntegrationEventI,
                                  public EventIdProvider,
                                  public PayloadProvider {
 public:
  std::string id;
  std::string owner_id;
  std::string name;
  json::RawJson payload;

  std::string GetEventName() const override { return name; }
  std::string GetOwnerID() const override { return owner_id; }
  std::string GetEventID() const override { return id; }
  std::string GetPayload() const override { return payload.text; }
  Result<std::string> ToJson() const override { return json::Encode(*this); }

  static constexpr auto JsonFields() {
    return json::Fields("RawIntegrationEvent", json::Field("id", &RawIntegrationEvent::id),
                        json::Field("ownerId", &RawIntegrationEvent::owner_id),
                        json::Field("name", &RawIntegrationEvent::name),
                        json::Field("payload", &RawIntegrationEvent::payload));
  }
};

}  // namespace ostrel::gateway
