/*
 * Carries integration events between processes through rows of the shared_outbox table. Outgoing
 * events are inserted under this mediator's lane, either at once by Publish, which then runs the
 * callbacks and notifies, or by Stage inside the caller's transaction. Incoming rows are claimed
 * by the loop through DrainOnce, rebuilt as events and passed to the handlers registered for their
 * name. One mutex guards the handlers and callbacks, which are copied out so that none of them
 * runs under the lock.
 */
#include "gateway/core/external_mediator.h"

#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "gateway/core/dbutil.h"
#include "gateway/core/mediator.h"

namespace ostrel::gateway {
namespace {

constexpr std::string_view kLogPrefix = "sql external mediator";

// A row whose id already exists is skipped without an error, so storing an event with the same
// identifier again succeeds and leaves one row. The payload column takes the whole envelope, not
// just the event's own payload.
constexpr std::string_view kInsertOutbox =
    "INSERT INTO shared_outbox (id, name, entity_id, owner_id, payload, source, created_at) "
    "VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6) ON CONFLICT (id) DO NOTHING";

// The members read back from an envelope stored in the payload column.
struct IntegrationEventEnvelope {
  std::string id;
  std::string owner_id;
  std::string name;
  json::RawJson payload;

  static constexpr auto JsonFields() {
    return json::Fields("integrationEventEnvelope",
                        json::Field("id", &IntegrationEventEnvelope::id),
                        json::Field("ownerId", &IntegrationEventEnvelope::owner_id),
                        json::Field("name", &IntegrationEventEnvelope::name),
                        json::Field("payload", &IntegrationEventEnvelope::payload));
  }
};

// Starts from the row's columns and lets each non-empty envelope member replace its column. A row
// holding {"id":"a","payload":{"x":1}} yields id a and payload {"x":1}, with name and owner from
// the columns. Text that does not decode as an envelope is kept whole as the payload.
IntegrationEventPtr ToRawIntegrationEvent(const OutboxRow& row) {
  auto event = std::make_shared<RawIntegrationEvent>();
  event->id = row.id;
  event->owner_id = row.owner_id;
  event->name = row.name;
  event->payload.text = row.payload;
  if (auto envelope = json::Decode<IntegrationEventEnvelope>(row.payload)) {
    if (!envelope->id.empty()) event->id = envelope->id;
    if (!envelope->owner_id.empty()) event->owner_id = envelope->owner_id;
    if (!envelope->name.empty()) event->name = envelope->name;
    if (!envelope->payload.text.empty()) event->payload = envelope->payload;
  }
  return event;
}

// Turns an exception into an ordinary failure, so a throwing handler is reported to the lane like
// one that returns an error and does not unwind the draining loop.
Result<void> GuardedHandle(IntegrationEventHandler& handler, const Context& ctx,
                           const IntegrationEventPtr& event) {
  try {
    return handler.Handle(ctx, event);
  } catch (...) {
    const std::string panic = CaughtText();
    Log().Error("sql external mediator: handler panicked", {{"event", event->GetEventName()},
                                                            {"handler", TypeName(typeid(handler))},
                                                            {"panic", panic}});
    return Fail("handler panicked: {}", panic);
  }
}

}  // namespace

// An egress-only mediator: Register refuses handlers and DrainOnce claims nothing.
std::unique_ptr<SqlExternalMediator> SqlExternalMediator::WithoutIngress(sql::Pool& db,
                                                                         std::string lane,
                                                                         NotifyStrategy& notify,
                                                                         const Clock& clock) {
  return std::unique_ptr<SqlExternalMediator>(
      new SqlExternalMediator(db, std::move(lane), notify, clock, true));
}

std::unique_ptr<SqlExternalMediator> SqlExternalMediator::WithIngress(sql::Pool& db,
                                                                      std::string lane,
                                                                      NotifyStrategy& notify,
                                                                      const Clock& clock) {
  return std::unique_ptr<SqlExternalMediator>(
      new SqlExternalMediator(db, std::move(lane), notify, clock, false));
}

// The lane name has been moved into source_, so lane_ and loop_ read it from there; source_ must
// stay declared before both, as members are initialised in declaration order. The loop's callback
// captures this, so the object must keep its address.
SqlExternalMediator::SqlExternalMediator(sql::Pool& db, std::string lane, NotifyStrategy& notify,
                                         const Clock& clock, bool egress_only)
    : db_(db),
      source_(std::move(lane)),
      notify_(notify),
      clock_(clock),
      egress_only_(egress_only),
      lane_(db, source_, clock, std::string(kLogPrefix)),
      loop_(std::string(kLogPrefix), source_, notify,
            [this](const Context& ctx) { return DrainOnce(ctx); }) {}

// The loop calls back into this object, so it is stopped before any member is destroyed.
SqlExternalMediator::~SqlExternalMediator() { loop_.Stop(); }

Result<void> SqlExternalMediator::Publish(const Context& ctx, const IntegrationEventPtr& event) {
  // Any open transaction on this thread holds, or may wait for, the file's one write lock.
  if (const sql::Transaction* transaction = ctx.transaction();
      transaction != nullptr && transaction->open()) {
    return Fail(
        "sql external mediator: publish of {} inside a transaction would wait on its own "
        "write lock; publish after the unit of work",
        event->GetEventName());
  }
  // A failed insert returns here, so callbacks hear only of events that were accepted for storage.
  TRY(Insert(ctx, event));
  Announce(ctx, event);
  return {};
}

// The counterpart of Publish: it demands the open transaction that Publish refuses. Nothing is
// announced, because the row can still be rolled back with the caller's work.
Result<void> SqlExternalMediator::Stage(const Context& tx, const IntegrationEventPtr& event) {
  if (db_.Joined(tx) == nullptr) {
    return Fail("sql external mediator: stage of {} needs a transaction of its database",
                event->GetEventName());
  }
  return Insert(tx, event);
}

Result<void> SqlExternalMediator::Insert(const Context& ctx, const IntegrationEventPtr& event) {
  const std::string name = event->GetEventName();
  TRY_ASSIGN_PREFIX(const std::string envelope, event->ToJson(),
                    "sql external mediator: marshal event {}", name);
  std::string id;
  if (const auto* with_id = dynamic_cast<const EventIdProvider*>(event.get())) {
    id = with_id->GetEventID();
  }
  // Covers events that offer no identifier as well as those whose identifier is empty. A fresh
  // random id means the conflict clause cannot recognise a repeat of such an event.
  if (id.empty()) id = Uuid::Random().String();
  TRY_PREFIX(db_.Exec(ctx, kInsertOutbox, id, name, dbutil::NullStr(event->GetOwnerID()),
                      sql::BorrowedText{envelope}, source_, clock_.Now().UnixMillis()),
             "sql external mediator: insert outbox row for {}", name);
  return {};
}

// The callbacks are copied so the lock is free while they run; one that calls RegisterCallback
// would otherwise deadlock, and what it adds is first called at the next publish. The result of
// Notify is dropped, since the row is already stored and a missed wake-up must not make the
// publish fail.
void SqlExternalMediator::Announce(const Context& ctx, const IntegrationEventPtr& event) {
  std::vector<IntegrationEventCallback> callbacks;
  {
    const std::shared_lock lock(mutex_);
    callbacks = callbacks_;
  }
  for (const auto& callback : callbacks) {
    GuardedCall("sql external mediator: callback panicked", callback, ctx, event);
  }
  (void)notify_.Notify(ctx, source_);
}

// The handler must not be null, as it is asked for its name straight away. Several handlers may
// share a name and run in the order they were registered.
Result<void> SqlExternalMediator::Register(std::shared_ptr<IntegrationEventHandler> handler) {
  std::string name = handler->EventName();
  if (egress_only_) {
    return Fail(
        "sql external mediator: refusing to register ingress handler for {}: this mediator is "
        "egress-only on lane {}; give the consumer its own lane instead of sharing this one",
        Quote(name), Quote(source_));
  }
  {
    const std::unique_lock lock(mutex_);
    handlers_[name].push_back(std::move(handler));
  }
  Log().Info("sql external mediator: registered handler", {{"event", name}});
  return {};
}

void SqlExternalMediator::RegisterCallback(IntegrationEventCallback callback) {
  const std::unique_lock lock(mutex_);
  callbacks_.push_back(std::move(callback));
}

Result<void> SqlExternalMediator::Start(const Context&) {
  loop_.Start();
  return {};
}

// The destructor stops the loop again, so stopping twice has to remain harmless.
Result<void> SqlExternalMediator::Stop(const Context&) {
  loop_.Stop();
  return {};
}

// Returns how many rows were claimed, including those whose handlers failed. Only names with a
// handler are claimed, so rows for other names are left alone, and with no handlers the database
// is not touched.
Result<int> SqlExternalMediator::DrainOnce(const Context& ctx) {
  if (egress_only_) return 0;
  std::vector<std::string> names;
  {
    const std::shared_lock lock(mutex_);
    for (const auto& [name, handlers] : handlers_) names.push_back(name);
  }
  if (names.empty()) return 0;
  TRY_ASSIGN(const std::vector<OutboxRow> rows, lane_.Claim(ctx, names));
  lane_.Process(ctx, rows,
                [this](const Context& ctx, const OutboxRow& row) { return Dispatch(ctx, row); });
  return static_cast<int>(rows.size());
}

// The first handler that fails ends the run, and its error goes back to the lane. Handlers before
// it have already acted, so they must tolerate seeing the event again if the row is handed out
// once more. An event without handlers counts as handled.
Result<void> SqlExternalMediator::Dispatch(const Context& ctx, const OutboxRow& row) {
  const IntegrationEventPtr event = ToRawIntegrationEvent(row);
  std::vector<std::shared_ptr<IntegrationEventHandler>> handlers;
  {
    const std::shared_lock lock(mutex_);
    // Looks up the rebuilt event's name, which comes from the envelope when that has one, not from
    // the row's column.
    if (const auto found = handlers_.find(event->GetEventName()); found != handlers_.end()) {
      handlers = found->second;
    }
  }
  for (const auto& handler : handlers) TRY(GuardedHandle(*handler, ctx, event));
  return {};
}

}  // namespace ostrel::gateway
