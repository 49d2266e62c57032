#include "gateway/core/domain_event_repository.h"

#include "gateway/core/dbutil.h"

namespace ostrel::gateway {
namespace {

constexpr std::string_view kInsertOutbox =
    "INSERT INTO shared_outbox (id, name, entity_id, owner_id, payload, source, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (id) DO NOTHING";

std::string EventId(const DomainEventI& event, const Clock& clock) {
  if (const auto* with_id = dynamic_cast<const EventIdProvider*>(&event)) {
    if (std::string id = with_id->GetEventID(); !id.empty()) return id;
  }
  const Time now = clock.Now();
  return fmt::format("{}-{}", event.GetEntityID(), now.Unix() * 1'000'000'000 + now.Nanosecond());
}

std::string InnerPayload(const DomainEventI& event) {
  if (const auto* payload = dynamic_cast<const PayloadProvider*>(&event))
    return payload->GetPayload();
  return event.ToJson().value_or("");
}

// When the event happened; the time of the batch for one that does not say.
std::int64_t OccurredAt(const DomainEventI& event, Time batch_time) {
  const Time time = event.GetTime();
  return dbutil::Millis(time.IsZero() ? batch_time : time);
}

}  // namespace

Result<void> SqliteDomainEventRepository::Save(const Context& ctx, const DomainEventPtr& event) {
  return SaveAll(ctx, {event});
}

Result<void> SqliteDomainEventRepository::SaveAll(const Context& ctx,
                                                  const std::vector<DomainEventPtr>& events) {
  if (events.empty()) return {};
  const Time batch_time = clock_.Now();
  return unit_of_work_.Execute(ctx, [&](const Context& tx) -> Result<void> {
    for (const DomainEventPtr& event : events) TRY(Write(tx, *event, batch_time));
    return {};
  });
}

Result<void> SqliteDomainEventRepository::Write(const Context& ctx, const DomainEventI& event,
                                                Time batch_time) {
  const std::string name = event.GetEventName();
  const std::string id = EventId(event, clock_);
  const std::string entity_id = event.GetEntityID().String();
  const std::optional<std::string> owner_id = dbutil::NullStr(event.GetOwnerID());

  // One JSON text at a time, each bound where it lies, so that a large payload (a message with
  // its media inline) is held by the event, its text and the engine's row, and no more. A failure
  // to encode fails the unit of work, which takes the event's row back.
  TRY_PREFIX(store_.queries().InsertEvent(ctx, {.id = id,
                                                .name = name,
                                                .entity_id = entity_id,
                                                .owner_id = owner_id,
                                                .payload = InnerPayload(event),
                                                .source = std::string(kGatewayLane),
                                                .occurred_at = OccurredAt(event, batch_time)}),
             "sqlite domain event repo: insert event {}", name);
  const Result<std::string> envelope = event.ToJson();
  if (!envelope) {
    return Fail(
        envelope.error().Wrap(fmt::format("sqlite domain event repo: marshal envelope {}", name)));
  }
  TRY_PREFIX(
      store_.DB().Exec(ctx, kInsertOutbox, id, name, entity_id, owner_id,
                       sql::BorrowedText{*envelope}, kGatewayLane, dbutil::Millis(batch_time)),
      "sqlite domain event repo: insert outbox {}", name);
  return {};
}

}  // namespace ostrel::gateway
