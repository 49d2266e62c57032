/*
 * Subscribes to the domain events of the channel context and turns them into changes of the stored
 * channel, into further domain events and into integration events for the daemon. A connection
 * event moves the channel's row and stages its integration event in one transaction, and is
 * announced after that. The platform's sync events take two legs: a handler stores a derived
 * domain event, and when that one is delivered a republisher passes it on. Delivery may repeat, so
 * derived ids and source times are used where a repeat must be recognised. The handlers keep
 * references to the mediators and repositories they were given, which must outlive them.
 */
#include "gateway/channel/integration_handlers.h"

#include <functional>
#include <utility>

#include "base/log.h"
#include "base/time.h"
#include "contracts/wire/enums.h"
#include "contracts/wire/payloads.h"
#include "gateway/channel/events.h"
#include "gateway/channel/projectors.h"

namespace ostrel::gateway {
namespace {

namespace names = event_names;

// The integration events made here, and nowhere else.
constexpr std::string_view kIntegrationChannelChatPresenceUpdated =
    "integration.channel.chat_presence_updated";
// Handlers hold these names as string views. That works because the constants refer to literals,
// which last as long as the program; a name built at run time would have to be kept alive by its
// owner.
constexpr std::string_view kIntegrationChannelConnected = "integration.channel.connected";
constexpr std::string_view kIntegrationChannelDisconnected = "integration.channel.disconnected";
constexpr std::string_view kIntegrationChannelLoggedOut = "integration.channel.logged_out";
constexpr std::string_view kIntegrationChannelMembershipAdded =
    "integration.channel.membership_added";
constexpr std::string_view kIntegrationChannelMembershipRemoved =
    "integration.channel.membership_removed";
// This name and the next begin with "integration.channel_message.", so a match on
// "integration.channel." with its closing dot does not find them.
constexpr std::string_view kIntegrationChannelMessageDelivered =
    "integration.channel_message.delivered";
constexpr std::string_view kIntegrationChannelMessageSeen = "integration.channel_message.seen";
constexpr std::string_view kIntegrationChannelMessagesSynced =
    "integration.channel.messages_synced";
constexpr std::string_view kIntegrationChannelPresenceUpdated =
    "integration.channel.presence_updated";
constexpr std::string_view kIntegrationChannelRemoteCreated = "integration.channel.remote_created";
constexpr std::string_view kIntegrationChannelRemoteDeleted = "integration.channel.remote_deleted";
constexpr std::string_view kIntegrationChannelRemoteUpdated = "integration.channel.remote_updated";
constexpr std::string_view kIntegrationChannelRemotesSynced = "integration.channel.remotes_synced";
// The received form of kGatewayPlatformEvent. Its prefix differs from its neighbours' too, with an
// underscore after "channel".
constexpr std::string_view kIntegrationChannelSpecialPlatformEventReceived =
    "integration.channel_special_platform_event.received";
constexpr std::string_view kIntegrationChannelSyncCompleted = "integration.channel.sync_completed";
constexpr std::string_view kIntegrationChannelSyncProgress = "integration.channel.sync_progress";
constexpr std::string_view kIntegrationChannelSyncStarted = "integration.channel.sync_started";

// With the default clock the envelope gets the moment of this call, so two calls for one source
// differ in time. A caller that needs a repeat to give the same envelope passes ClockAt with the
// source's time.
IntegrationEventPtr IntegrationEventOf(std::string_view name, std::string owner_id, auto payload,
                                       const Clock& clock = SystemClock()) {
  // payload is taken by value, so decltype gives the plain payload type with no const or reference
  // in it, which is what IntegrationEvent has to be instantiated with.
  return std::make_shared<IntegrationEvent<decltype(payload)>>(
      NewIntegrationEvent(std::string(name), std::move(owner_id), std::move(payload), clock));
}

// Reads one time always. An integration event made at its source's time is the same envelope
// however often that source is handled, and the outbox keeps an envelope once.
class ClockAt final : public Clock {
 public:
  // Explicit, so that a Time is not silently accepted where a Clock is expected.
  explicit ClockAt(Time at) : at_(at) {}
  Time Now() const override { return at_; }

 private:
  Time at_;
};

// The one-step way out, for handlers that change no row of their own. Where a row and its event
// must stand or fall together, LifecycleHandler uses Stage and Announce instead.
Result<void> PublishAs(const Context& ctx, ExternalMediator& external, std::string_view name,
                       std::string owner_id, auto payload) {
  return external.Publish(ctx, IntegrationEventOf(name, std::move(owner_id), std::move(payload)));
}

// A handler that is one function of the event's typed form.
template <typename Payload>
class TypedHandler final : public DomainEventHandler {
 public:
  using Body = std::function<Result<void>(const Context&, const DomainEvent<Payload>&)>;

  // Copies the name into a string, so the handler does not depend on the view it was built from.
  TypedHandler(std::string_view name, Body body) : name_(name), body_(std::move(body)) {}

  std::string EventName() const override { return name_; }
  Result<void> Handle(const Context& ctx, const DomainEventPtr& event) override {
    // An event that cannot be read as Payload ends here with the error, and the body does not run.
    // The typed event is a local value, so a body may use it during the call but must not keep a
    // reference to it.
    TRY_ASSIGN(const DomainEvent<Payload> typed, UnmarshalDomainEvent<Payload>(*event));
    return body_(ctx, typed);
  }

 private:
  std::string name_;
  Body body_;
};

// Body is a nested type of a template, from which Payload cannot be deduced. Callers therefore
// have to spell Typed<Payload>, and in return can pass a lambda, which converts to the
// std::function.
template <typename Payload>
std::shared_ptr<DomainEventHandler> Typed(std::string_view name,
                                          typename TypedHandler<Payload>::Body body) {
  return std::make_shared<TypedHandler<Payload>>(name, std::move(body));
}

// A republisher: the payload as it came, under the integration name. `log_failure` writes the
// handler's own line for a failed publish.
template <typename Payload>
std::shared_ptr<DomainEventHandler> Republisher(ExternalMediator& external, std::string_view event,
                                                std::string_view integration,
                                                void (*log_failure)(const Payload&, const Error&)) {
  // The external mediator is captured by reference, the other two by value. log_failure is a plain
  // function pointer, so the lambdas passed for it must capture nothing; a generic one is
  // instantiated for Payload when it converts.
  return Typed<Payload>(event, [&external, integration, log_failure](
                                   const Context& ctx, const DomainEvent<Payload>& typed) {
    // The owner comes from the envelope and not from the payload. The payload is copied, since the
    // line below may still need it for the log.
    Result<void> published = PublishAs(ctx, external, integration, typed.owner_id, typed.payload);
    // Logging does not swallow the failure: the same result is returned, so whoever delivered the
    // event learns that it was not passed on.
    if (!published) log_failure(typed.payload, published.error());
    return published;
  });
}

// One of the three handlers that move the stored channel with the connection. An event that the
// live channel has moved past, delivered again or overtaken by a later change, must not set the
// row back: the live status is stored instead. Without a live channel that tells (none, or one
// still connecting), the row's own record decides: an event older than the fact the row records
// (a logout, the start-up finding the device gone, a later event, a connection begun since) is
// left out. Neither kind is told to the daemon, which hears, or has heard, of the later change by
// its own event.
template <typename Payload>
std::shared_ptr<DomainEventHandler> LifecycleHandler(const ChannelEventDependencies& deps,
                                                     std::string_view event,
                                                     std::string_view integration,
                                                     std::string_view save_failure,
                                                     std::string_view publish_failure) {
  // True for kGatewayConnected alone. A disconnect and a logout both give false and so share one
  // path through the code below.
  const bool connects = event == names::kGatewayConnected;
  // deps is copied into the handler, because the caller's struct may be gone by the time an event
  // arrives. The services it refers to are not copied.
  return Typed<Payload>(
      event,
      [deps, connects, event, integration, save_failure, publish_failure](
          const Context& ctx, const DomainEvent<Payload>& typed) -> Result<void> {
        const std::string id = typed.payload.channel_id.String();
        // Its logout and its end still apply: they say what became of the device.
        if (connects && deps.run_began && typed.time < *deps.run_began) {
          Log().Info("connection event of an earlier run: left out",
                     {{"channelId", id}, {"event", event}});
          // Success and not an error: the event is finished with, the row is untouched and nothing
          // is told.
          return {};
        }
        // Asked before the transaction, so that no registry lock is taken while it is open.
        std::string live_owner_remote_id;
        // Two questions kept apart: whether the live channel has a settled status to go by, and
        // whether that status contradicts the event. With no live channel both stay false and the
        // row's own time decides.
        bool told_by_live = false;
        bool out_of_date = false;
        if (const ChannelPtr live = deps.registry.Get(typed.payload.channel_id)) {
          live_owner_remote_id = live->GetOwnerRemoteID();
          const ConnectionStatus status = live->Status();
          told_by_live = status != ConnectionStatus::kConnecting;
          // For a connect event while the live channel is disconnected, the comparison gives
          // false, which differs from connects (true), so the event is out of date. For a
          // disconnect event while it is disconnected, false equals false and the event stands. A
          // channel still connecting never makes an event out of date.
          out_of_date = told_by_live && (status == ConnectionStatus::kConnected) != connects;
        } else if (connects) {
          // Warned of for connects only, since a disconnect stores no account id and so loses
          // nothing when the channel is not registered.
          Log().Warn(
              "channel_connected: channel not in registry, falling back to persisted "
              "ownerRemoteID",
              {{"channelId", id}});
        }
        // Turns the event's direction round when it is out of date. A late connect gives true !=
        // true, so disconnected is stored; a late disconnect gives false != true, so connected is
        // stored. An event that stands keeps its own direction.
        const bool store_connected = connects != out_of_date;
        // Set inside the transaction and read after it, because a successful result does not tell
        // whether the row was moved or the event was left out.
        bool older_than_row = false;
        // Told in the transaction that moves the row, as the same envelope each time the event is
        // handled: a kill between the two would leave a row that, handled again, reads the event
        // as older than itself and never tells it; one after both, an event told twice.
        IntegrationEventPtr told;
        // If the transaction fails, TRY returns the error from the handler at this point, so
        // nothing below can announce an event whose row was not stored.
        TRY(deps.uow.Execute(ctx, [&](const Context& tx) -> Result<void> {
          TRY_ASSIGN(std::optional<entities::Channel> channel, deps.channel_repo.Find(tx, id));
          // A missing row is a failure and not a quiet skip, so the event is not reported as
          // handled.
          if (!channel) return Fail("channel {} not found", id);
          // Compared in whole milliseconds, and strictly. With a row at 5000, an event of 4999 is
          // left out, while one of 5000 goes through. That lets the very event that set status_at
          // be handled again: it stores the same state and stages the same envelope. A row with no
          // time yet accepts any event.
          if (!told_by_live && channel->status_at &&
              typed.time.UnixMillis() < channel->status_at->UnixMillis()) {
            older_than_row = true;
            return {};
          }
          if (store_connected) {
            // A live channel that does not know its account yet must not erase the stored one:
            // the channel could then never be reconnected at start.
            channel->SetConnected(live_owner_remote_id.empty() ? channel->owner_remote_id
                                                               : live_owner_remote_id);
          } else {
            // A logout is stored through the same call as a plain disconnect. What tells the two
            // apart for the daemon is the name and payload of the integration event.
            channel->SetDisconnected();
          }
          // What the row records from now on is the event's fact, of the event's time.
          if (!told_by_live) channel->status_at = typed.time;
          // Returning the error from inside the lambda makes the whole unit of work fail, and the
          // integration event is not staged at all.
          if (auto saved = deps.channel_repo.Save(tx, *channel); !saved) {
            Log().Error(save_failure, {{"error", saved.error()}});
            return saved;
          }
          // Has to come after the save: the row has been corrected to the live status, but the
          // event itself is no longer news and is not told.
          if (out_of_date) return {};
          // The owner is the one in the stored row, not the one in the event. The clock is a
          // temporary that ends with this statement, so it can only be read while the envelope is
          // being made.
          told = IntegrationEventOf(integration, channel->owner_id, typed.payload,
                                    ClockAt(typed.time));
          // Staged with tx and not ctx, so that it belongs to the same transaction as the row. A
          // failure here is returned and takes the saved row back with it.
          if (auto staged = deps.external_mediator.Stage(tx, told); !staged) {
            Log().Error(publish_failure, {{"channelId", id}, {"error", staged.error()}});
            return staged;
          }
          return {};
        }));
        if (older_than_row) {
          Log().Info("connection event older than the stored status: left out",
                     {{"channelId", id}, {"event", event}});
          return {};
        }
        // Cannot be true together with older_than_row: being out of date needs a live channel with
        // a settled status, and the row's time is consulted only without one.
        if (out_of_date) {
          Log().Info("connection event out of date: stored the live channel's status",
                     {{"channelId", id}, {"event", event}});
          return {};
        }
        // Reached only when the event was staged and the transaction succeeded, so told is set
        // here; the two paths that leave it null have returned above. The call uses ctx because
        // the transaction is over.
        deps.external_mediator.Announce(ctx, told);
        return {};
      });
}

// Stores the event derived from `source`, once however often the source is delivered.
template <typename Payload>
Result<void> SaveDerived(const Context& ctx, DomainEventRepository& repo,
                         const DomainEventI& source, std::string_view name, const Uuid& channel_id,
                         Payload payload, std::string_view failure) {
  // The owner is taken from the source envelope, so the derived event belongs to the same owner
  // even if the payload was filled differently. The entity is the channel.
  DomainEvent<Payload> derived =
      NewDomainEvent(std::string(name), channel_id, source.GetOwnerID(), std::move(payload));
  // Replaces the fresh id with the one computed from source and name, which is what makes a second
  // delivery recognisable in the store. A source that provides no id leaves the fresh one in
  // place, and then a repeat looks like a new event.
  if (const std::optional<Uuid> id = DerivedEventID(source, name)) derived.id = *id;
  Result<void> saved = repo.Save(ctx, std::make_shared<DomainEvent<Payload>>(std::move(derived)));
  if (!saved) {
    // Written as a warning, yet the error is still returned below, so the source event is not
    // reported as handled.
    Log().Warn(failure, {{"channelId", channel_id.String()}, {"error", saved.error()}});
  }
  return saved;
}

}  // namespace

// Gives the same id for the same source and derived name, in any run of the program, so that
// storing by id keeps one derived event. Two different derived names from one source give
// different ids. Returns nothing if the source cannot tell its id.
std::optional<Uuid> DerivedEventID(const DomainEventI& source, std::string_view derived_name) {
  // The cast is done on a pointer so that a source without an id yields null; on a reference it
  // would throw.
  const auto* with_id = dynamic_cast<const EventIdProvider*>(&source);
  if (with_id == nullptr) return std::nullopt;
  // Part of the input to each derived id, so another namespace would give new ids to events
  // already derived. Parsed once, on first use, and dereferenced unchecked because the literal is
  // a well-formed UUID.
  static const Uuid kOidNamespace = *Uuid::Parse("6ba7b812-9dad-11d1-80b4-00c04fd430c8");
  // The separator between the two parts is hashed as well. Like the namespace, it must stay as it
  // is, byte for byte, or a source delivered again after the change gets a different id.
  const std::string name = with_id->GetEventID() + "\xE2\x86\x92" + std::string(derived_name);
  return Uuid::FromName(kOidNamespace, ByteView(name));
}

// Connects the handlers to the mediator; the numbers in the comments below count them in order of
// registration. One event may have several: kGatewayConnected gets both a lifecycle handler and
// the one that derives kSyncStarted.
void RegisterChannelEventHandlers(const ChannelEventDependencies& deps) {
  InternalMediator& mediator = deps.mediator;
  // Republishers capture this reference, which comes out of deps, so they hold the external
  // mediator itself and not the local name or the struct.
  ExternalMediator& ext = deps.external_mediator;

  // 1, 2: log lines only.
  mediator.Register(Typed<ChannelCreatedPayload>(
      names::kChannelCreated, [](const Context&, const DomainEvent<ChannelCreatedPayload>& e) {
        Log().Info("instance created", {{"event", e.name},
                                        {"instanceId", e.payload.channel_id.String()},
                                        {"name", e.payload.name},
                                        {"platform", e.payload.platform}});
        // Spelled out because the lambda states no return type: a bare pair of braces would give
        // the compiler nothing to deduce it from.
        return Result<void>();
      }));
  mediator.Register(Typed<ChannelDeletedPayload>(
      names::kChannelDeleted, [](const Context&, const DomainEvent<ChannelDeletedPayload>& e) {
        Log().Info("instance deleted",
                   {{"event", e.name}, {"instanceId", e.payload.channel_id.String()}});
        return Result<void>();
      }));

  // 3-5: the stored channel follows the connection.
  mediator.Register(LifecycleHandler<wire::ChannelConnectedPayload>(
      deps, names::kGatewayConnected, kIntegrationChannelConnected,
      "failed to update instance on connect",
      "failed to publish channel connected integration event"));
  mediator.Register(LifecycleHandler<wire::ChannelDisconnectedPayload>(
      deps, names::kGatewayDisconnected, kIntegrationChannelDisconnected,
      "failed to update instance on disconnect",
      "failed to publish channel disconnected integration event"));
  // Unlike a connect, a logout from before this run began is not skipped. It is still weighed
  // against the live channel and the row's time like the others.
  mediator.Register(LifecycleHandler<wire::ChannelLoggedOutPayload>(
      deps, names::kGatewayLoggedOut, kIntegrationChannelLoggedOut,
      "failed to update instance on logout",
      "failed to publish channel logged out integration event"));

  // 6-8. Messages are published by the remote projector, with their rows.
  mediator.Register(Republisher<wire::ChannelMessageDeliveredPayload>(
      ext, names::kMessageDelivered, kIntegrationChannelMessageDelivered,
      [](const auto&, const Error& error) {
        Log().Error("failed to publish message delivered integration event", {{"error", error}});
      }));
  mediator.Register(Republisher<wire::ChannelMessageSeenPayload>(
      ext, names::kMessageSeen, kIntegrationChannelMessageSeen,
      [](const auto&, const Error& error) {
        Log().Error("failed to publish message seen integration event", {{"error", error}});
      }));
  mediator.Register(Republisher<wire::ChannelSpecialPlatformEventReceivedPayload>(
      ext, names::kGatewayPlatformEvent, kIntegrationChannelSpecialPlatformEventReceived,
      [](const auto& p, const Error& error) {
        // Names the kind of platform event, since many kinds share this one integration name and
        // the error alone would not say which was lost.
        Log().Error("failed to publish platform event integration event",
                    {{"eventType", p.event_type}, {"error", error}});
      }));

  // 9-11: the synchronisation events derived from the platform's.

  mediator.Register(Typed<wire::ChannelConnectedPayload>(
      names::kGatewayConnected,
      [&events = deps.domain_event_repo](const Context& ctx,
                                         const DomainEvent<wire::ChannelConnectedPayload>& e) {
        // started_at is the moment this handler runs, not the time of the connection event. On a
        // repeat it would differ, so it is the derived id and not the payload that marks the event
        // as the same one.
        return SaveDerived(ctx, events, e, names::kSyncStarted, e.payload.channel_id,
                           wire::ChannelSyncStartedPayload{.channel_id = e.payload.channel_id,
                                                           .owner_id = e.owner_id,
                                                           .started_at = SystemClock().Now()},
                           "failed to save sync_started event");
      }));
  // The capture binds to the repository that deps refers to. Capturing deps by reference would
  // leave the handler pointing at a parameter that may be gone when the event arrives.
  mediator.Register(Typed<ChannelGatewayHistorySyncPayload>(
      names::kGatewayHistorySync,
      [&events = deps.domain_event_repo](const Context& ctx,
                                         const DomainEvent<ChannelGatewayHistorySyncPayload>& e) {
        // Two history reports are two sources with ids of their own, so each yields its progress
        // event even at an equal percentage. The cast is needed because braces refuse an unsigned
        // value that might not fit a signed field; a percentage such as 37 is the same in both
        // types.
        return SaveDerived(ctx, events, e, names::kSyncProgress, e.payload.channel_id,
                           wire::ChannelSyncProgressPayload{
                               .channel_id = e.payload.channel_id,
                               .owner_id = e.owner_id,
                               .history_sync_type = e.payload.history_sync_type,
                               .percent = static_cast<std::int32_t>(e.payload.percent)},
                           "failed to save sync_progress event");
      }));
  mediator.Register(Typed<ChannelGatewaySyncCompletePayload>(
      names::kGatewaySyncComplete,
      [&events = deps.domain_event_repo](const Context& ctx,
                                         const DomainEvent<ChannelGatewaySyncCompletePayload>& e) {
        // completed_at is likewise taken when the handler runs, as the source payload has no time
        // to offer.
        return SaveDerived(ctx, events, e, names::kSyncCompleted, e.payload.channel_id,
                           wire::ChannelSyncCompletedPayload{.channel_id = e.payload.channel_id,
                                                             .owner_id = e.owner_id,
                                                             .completed_at = SystemClock().Now()},
                           "failed to save sync_completed event");
      }));

  // 12-23: republished as they came.
  mediator.Register(Republisher<wire::ChannelSyncStartedPayload>(
      ext, names::kSyncStarted, kIntegrationChannelSyncStarted,
      [](const auto& p, const Error& error) {
        Log().Error("failed to publish sync_started integration event",
                    {{"channelId", p.channel_id.String()}, {"error", error}});
      }));
  // The second leg of progress: it hears the event that the handler for kGatewayHistorySync
  // stored. A failure here is therefore one of publishing alone, and the stored progress event is
  // not affected.
  mediator.Register(Republisher<wire::ChannelSyncProgressPayload>(
      ext, names::kSyncProgress, kIntegrationChannelSyncProgress,
      [](const auto& p, const Error& error) {
        Log().Error("failed to publish sync_progress integration event",
                    {{"channelId", p.channel_id.String()}, {"error", error}});
      }));
  mediator.Register(Republisher<wire::ChannelSyncCompletedPayload>(
      ext, names::kSyncCompleted, kIntegrationChannelSyncCompleted,
      [](const auto& p, const Error& error) {
        Log().Error("failed to publish sync_completed integration event",
                    {{"channelId", p.channel_id.String()}, {"error", error}});
      }));
  mediator.Register(Republisher<wire::ChannelPresenceUpdatedPayload>(
      ext, names::kPresenceUpdated, kIntegrationChannelPresenceUpdated,
      [](const auto& p, const Error& error) {
        Log().Error(
            "failed to publish presence_updated integration event",
            {{"channelId", p.channel_id.String()}, {"remoteId", p.remote_id}, {"error", error}});
      }));
  // Logs the chat_id, because this payload identifies a conversation and has its own field for it.
  mediator.Register(Republisher<wire::ChannelChatPresenceUpdatedPayload>(
      ext, names::kChatPresenceUpdated, kIntegrationChannelChatPresenceUpdated,
      [](const auto& p, const Error& error) {
        Log().Error(
            "failed to publish chat_presence_updated integration event",
            {{"channelId", p.channel_id.String()}, {"chatId", p.chat_id}, {"error", error}});
      }));
  // This payload and the next are the structs from events.h and not wire:: types, so the JSON keys
  // declared there are what goes out in the integration event.
  mediator.Register(Republisher<ChannelRemoteUpdatedPayload>(
      ext, names::kRemoteUpdated, kIntegrationChannelRemoteUpdated,
      [](const auto& p, const Error& error) {
        Log().Error(
            "failed to publish remote updated integration event",
            {{"error", error}, {"channelId", p.channel_id.String()}, {"remoteId", p.remote_id}});
      }));
  mediator.Register(Republisher<ChannelRemoteCreatedPayload>(
      ext, names::kRemoteCreated, kIntegrationChannelRemoteCreated,
      [](const auto& p, const Error& error) {
        Log().Error(
            "failed to publish remote_created integration event",
            {{"error", error}, {"channelId", p.channel_id.String()}, {"remoteId", p.remote_id}});
      }));
  mediator.Register(Republisher<wire::ChannelRemoteDeletedPayload>(
      ext, names::kRemoteDeleted, kIntegrationChannelRemoteDeleted,
      [](const auto& p, const Error& error) {
        Log().Error(
            "failed to publish remote_deleted integration event",
            {{"error", error}, {"channelId", p.channel_id.String()}, {"remoteId", p.remote_id}});
      }));
  // One event sums up a whole batch, so the log gives its total and not single ids.
  mediator.Register(Republisher<wire::ChannelRemotesSyncedPayload>(
      ext, names::kRemotesSynced, kIntegrationChannelRemotesSynced,
      [](const auto& p, const Error& error) {
        Log().Error("failed to publish remotes_synced integration event",
                    {{"error", error}, {"channelId", p.channel_id.String()}, {"total", p.total}});
      }));
  mediator.Register(Republisher<wire::ChannelMessagesSyncedPayload>(
      ext, names::kMessagesSynced, kIntegrationChannelMessagesSynced,
      [](const auto& p, const Error& error) {
        Log().Error("failed to publish messages_synced integration event",
                    {{"error", error}, {"channelId", p.channel_id.String()}, {"total", p.total}});
      }));
  mediator.Register(Republisher<wire::ChannelMembershipAddedPayload>(
      ext, names::kMembershipAdded, kIntegrationChannelMembershipAdded,
      [](const auto& p, const Error& error) {
        Log().Error("failed to publish membership_added integration event",
                    {{"error", error},
                     {"channelId", p.channel_id.String()},
                     {"groupId", p.group_id},
                     {"memberId", p.member_id}});
      }));
  // Its log lambda reads the same members as the one for added memberships, but the payloads are
  // different types. Each registration therefore names its own Payload, and the generic lambda is
  // instantiated for that.
  mediator.Register(Republisher<wire::ChannelMembershipRemovedPayload>(
      ext, names::kMembershipRemoved, kIntegrationChannelMembershipRemoved,
      [](const auto& p, const Error& error) {
        Log().Error("failed to publish membership_removed integration event",
                    {{"error", error},
                     {"channelId", p.channel_id.String()},
                     {"groupId", p.group_id},
                     {"memberId", p.member_id}});
      }));

  // 24-26: the projectors; the remote projector also tells the daemon of each new message.
  RegisterAll(mediator,
              std::make_shared<RemoteProjector>(
                  deps.remote_projection_repo, deps.channel_repo, deps.message_projection_repo,
                  deps.uow, std::make_shared<MessageAnnouncer>(ext, deps.registry)));
  // Works on the same message projection repository as the remote projector above, so a change to
  // how message rows are written concerns both.
  RegisterAll(mediator, std::make_shared<MessageProjector>(deps.message_projection_repo, deps.uow));
  // Gets the remote projection repository and no unit of work, unlike the two projectors above.
  RegisterAll(mediator, std::make_shared<MembershipProjector>(deps.remote_projection_repo));
}

}  // namespace ostrel::gateway
