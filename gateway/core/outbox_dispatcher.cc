/*
 * Joins three parts: the lane claims and keeps the books, the mediator runs the handlers, and the
 * loop calls DrainOnce from its own thread. DrainOnce turns each claimed row into a RawDomainEvent
 * and passes the mediator's result back to the lane, which decides between processed, retry and
 * dead letter. Start must finish taking back old claims before the loop makes new ones.
 */
#include "gateway/core/outbox_dispatcher.h"

#include "base/log.h"
#include "gateway/core/domain_event_repository.h"

namespace ostrel::gateway {
namespace {

constexpr std::string_view kLogPrefix = "sqlite outbox dispatcher";

// Ids are held as text, so an id that is no UUID does not fail the whole decode.
struct PayloadEnvelope {
  std::string id;
  std::string entity_id;
  std::string owner_id;
  std::string name;
  Time time;
  json::RawJson payload;

  static constexpr auto JsonFields() {
    return json::Fields("payloadEnvelope", json::Field("id", &PayloadEnvelope::id),
                        json::Field("entityId", &PayloadEnvelope::entity_id),
                        json::Field("ownerId", &PayloadEnvelope::owner_id),
                        json::Field("name", &PayloadEnvelope::name),
                        json::Field("time", &PayloadEnvelope::time),
                        json::Field("payload", &PayloadEnvelope::payload));
  }
};

}  // namespace

SqliteOutboxDispatcher::SqliteOutboxDispatcher(sql::Pool& db, InternalMediator& mediator,
                                               NotifyStrategy& notify, const Clock& clock)
    : mediator_(mediator),
      lane_(db, std::string(kGatewayLane), clock, std::string(kLogPrefix)),
      loop_(std::string(kLogPrefix), std::string(kGatewayLane), notify,
            [this](const Context& ctx) { return DrainOnce(ctx); }) {}

void SqliteOutboxDispatcher::Start(const Context& ctx) {
  // The data folder's lock lets one gateway run at a time, and it alone reads this lane: every
  // claim found now was left by an earlier run that ended without its books.
  if (Result<std::int64_t> taken = lane_.TakeBackClaims(ctx); !taken) {
    // Not fatal: the rows still claimed come due once their lease is over.
    Log().Warn(std::string(kLogPrefix) + ": taking back claims of an earlier run failed",
               {{"source", lane_.source()}, {"error", taken.error()}});
  } else if (*taken > 0) {
    Log().Info(std::string(kLogPrefix) + ": took back claims of an earlier run",
               {{"source", lane_.source()}, {"count", *taken}});
  }
  // Comes last because TakeBackClaims clears every open claim on the lane, whoever made it, and
  // would free a batch the loop had just taken.
  loop_.Start();
}

void SqliteOutboxDispatcher::Stop() { loop_.Stop(); }

Result<int> SqliteOutboxDispatcher::DrainOnce(const Context& ctx) {
  TRY_ASSIGN(const std::vector<OutboxRow> rows, lane_.Claim(ctx));
  lane_.Process(ctx, rows, [this](const Context& ctx, const OutboxRow& row) {
    return mediator_.Dispatch(ctx, ToRawDomainEvent(row));
  });
  // Counts claimed rows, even those that failed or were given back, because the loop compares it
  // with the batch size.
  return static_cast<int>(rows.size());
}

DomainEventPtr SqliteOutboxDispatcher::ToRawDomainEvent(const OutboxRow& row) {
  auto event = std::make_shared<RawDomainEvent>();
  auto envelope = json::Decode<PayloadEnvelope>(row.payload);
  if (!envelope) {
    Log().Warn("outbox dispatcher: failed to unmarshal payload envelope, using raw payload",
               {{"id", row.id}, {"event", row.name}, {"error", envelope.error()}});
    // Id, entity id and time are not set here; only the columns of the row are at hand.
    event->owner_id = row.owner_id;
    event->name = row.name;
    event->payload.text = row.payload;
    return event;
  }
  event->id = Uuid::Parse(envelope->id).value_or(Uuid());
  event->entity_id = Uuid::Parse(envelope->entity_id).value_or(Uuid());
  event->owner_id = envelope->owner_id.empty() ? row.owner_id : envelope->owner_id;
  event->name = envelope->name.empty() ? row.name : envelope->name;
  event->time = envelope->time;
  // Without a payload in the envelope, handlers get the row's whole text.
  event->payload =
      envelope->payload.text.empty() ? json::RawJson{row.payload} : std::move(envelope->payload);
  return event;
}

}  // namespace ostrel::gateway
