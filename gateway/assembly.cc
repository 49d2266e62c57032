#include "gateway/assembly.h"

#include "base/environment.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "gateway/api_document.h"
#include "gateway/http/auth.h"
#include "gateway/http/events.h"
#include "gateway/http/health.h"
#include "gateway/http/middleware.h"
#include "gateway/http/openapi.h"
#include "gateway/parent_watchdog.h"

namespace ostrel::gateway {

Result<std::unique_ptr<Gateway>> Gateway::Assemble(const Context& ctx,
                                                   std::function<void()> request_shutdown,
                                                   std::unique_ptr<ChannelFactory> factory) {
  std::unique_ptr<Gateway> gateway(new Gateway);
  TRY_ASSIGN(gateway->config_, Load());
  TRY_ASSIGN(gateway->store_, NewSqliteStore(ctx, gateway->config_.data_dir));
  gateway->AppendStoreHook();
  if (!factory) {
    TRY_ASSIGN(factory, gateway->AssembleWhatsApp(ctx));
  }
  gateway->AssembleCore();
  gateway->AssembleChannel(std::move(factory));
  TRY(gateway->AssembleShared(std::move(request_shutdown)));
  gateway->AppendChannelHooks();
  gateway->StartHttpServer();
  return gateway;
}

Gateway::~Gateway() {
  // The channels' reconnection uses the repositories and the registry: end it first.
  channel_.reset();
}

// The first hook: the shared database file closes last.
void Gateway::AppendStoreHook() {
  lifecycle_.Append({.name = "store", .stop = [this](const Context&) -> Result<void> {
                       Log().Info("sqlite store closing");
                       store_->Close();
                       return {};
                     }});
}

// The core module: the unit of work, both mediators, the domain-event repository and the outbox
// dispatcher with their hooks, then the router-wide middlewares and every controller.
void Gateway::AssembleCore() {
  sql::Pool& db = store_->DB();
  domain_polling_.emplace(50ms, 2s);
  external_polling_.emplace(50ms, 2s);
  unit_of_work_.emplace(db, &*domain_polling_);
  external_mediator_ =
      SqlExternalMediator::WithoutIngress(db, std::string(kIntegrationLane), *external_polling_);
  internal_mediator_ = std::make_unique<ChannelMediator>();
  domain_events_.emplace(*store_, *unit_of_work_);
  outbox_dispatcher_.emplace(db, *internal_mediator_, *domain_polling_);

  router_.Use(Recovery);
  router_.Use(Logging);
  router_.Use(NewAuthMiddleware(config_.global_api_key, db));
  const ControllerPtr controllers[] = {
      std::make_shared<EventStreamController>(
          [this](EventStreamController::Sink sink) { FeedEventStream(std::move(sink)); }),
      // The channel module comes next, before anything is served.
      std::make_shared<HealthController>(
          db,
          [this](std::string_view id, std::string_view stored) -> std::string {
            const Result<Uuid> uuid = Uuid::Parse(id);
            if (channel_ == nullptr || !uuid) return std::string(stored);
            return ReportedStatus(channel_->registry(), *uuid, stored);
          }),
  };
  router_.RegisterControllers(controllers);

  // The loops run on contexts of their own, which the start budget does not end.
  lifecycle_.Append(
      {.name = "mediators",
       .start = [this](const Context&) -> Result<void> {
         internal_mediator_->Start(Context());
         Log().Info("internal mediator started");
         if (auto started = external_mediator_->Start(Context()); !started) {
           Log().Error("failed to start external mediator", {{"error", started.error()}});
           return started;
         }
         Log().Info("external mediator started");
         return {};
       },
       .stop = [this](const Context& ctx) -> Result<void> {
         if (auto stopped = external_mediator_->Stop(ctx); !stopped) {
           Log().Error("failed to stop external mediator", {{"error", stopped.error()}});
         }
         internal_mediator_->Stop();  // Dispatches what is queued first.
         Log().Info("mediators stopped");
         return {};
       }});
  lifecycle_.Append({.name = "outbox",
                     .start = [this](const Context&) -> Result<void> {
                       outbox_dispatcher_->Start(Context());
                       Log().Info("sqlite outbox dispatcher started");
                       return {};
                     },
                     .stop = [this](const Context&) -> Result<void> {
                       outbox_dispatcher_->Stop();
                       Log().Info("sqlite outbox dispatcher stopped");
                       return {};
                     }});
}

// The event stream's source, from its first request on: every domain event that went through its
// handlers and every integration event published.
void Gateway::FeedEventStream(EventStreamController::Sink sink) {
  internal_mediator_->RegisterCallback([sink](const Context&, const DomainEventPtr& event) {
    // Only the listed ones are encoded at all: the others are no listener's business.
    if (!IsStreamedDomainEvent(event->GetEventName())) return;
    Result<std::string> json = event->ToJson();
    if (!json) {
      Log().Error("failed to marshal domain event for SSE", {{"error", json.error()}});
      return;
    }
    sink(event->GetEventName(), true, *std::move(json));
  });
  external_mediator_->RegisterCallback([sink](const Context&, const IntegrationEventPtr& event) {
    Result<std::string> json = event->ToJson();
    if (!json) {
      Log().Error("failed to marshal integration event for SSE", {{"error", json.error()}});
      return;
    }
    sink(event->GetEventName(), false, *std::move(json));
  });
}

// The WhatsApp platform: the client's tables in the shared database file, and the factory of
// live channels over them, pointed at the service that the environment names.
Result<std::unique_ptr<ChannelFactory>> Gateway::AssembleWhatsApp(const Context& ctx) {
  TRY_ASSIGN(tamsel::ServiceSettings service, whatsapp::ServiceSettingsFromEnvironment());
  TRY_ASSIGN(const Duration pairing_timeout, whatsapp::PairingTimeoutFromEnvironment());
  TRY_ASSIGN(const tamsel::Redelivery::Limits redelivery,
             whatsapp::RedeliveryLimitsFromEnvironment());
  TRY_ASSIGN(tamsel_store_,
             whatsapp::NewTamselStore(ctx, store_->Path(), config_.tamsel_log_level));
  lifecycle_.Append({.name = "tamsel store", .stop = [this](const Context&) -> Result<void> {
                       Log().Info("tamsel store closing");
                       tamsel_store_->db->Close();
                       return {};
                     }});
  // What the phone shows for the linked device; set before any client exists.
  whatsapp::SetLinkedDeviceProperties();
  auto factory = std::make_unique<whatsapp::TamselChannelFactory>(
      *tamsel_store_, std::move(service), pairing_timeout, redelivery);
  whatsapp_factory_ = factory.get();
  return factory;
}

// The channel context: its handlers, in their order, and its routes.
void Gateway::AssembleChannel(std::unique_ptr<ChannelFactory> factory) {
  factory_ = std::move(factory);
  channel_ =
      std::make_unique<ChannelModule>(ChannelModuleDeps{.config = config_,
                                                        .store = *store_,
                                                        .uow = *unit_of_work_,
                                                        .domain_event_repo = *domain_events_,
                                                        .mediator = *internal_mediator_,
                                                        .external_mediator = *external_mediator_,
                                                        .factory = *factory_});
  if (whatsapp_factory_ != nullptr) {
    whatsapp_factory_->SetRepositories({.domain_events = &*domain_events_,
                                        .messages = &channel_->message_projection_repo(),
                                        .remotes = &channel_->remote_projection_repo(),
                                        .channels = &channel_->channel_repo(),
                                        .uow = &*unit_of_work_});
  }
  channel_->RegisterDomainEventHandlers();
  router_.RegisterControllers(channel_->Controllers());
}

namespace {

// What the stop hooks after the channels' need at most: the outbox's row in hand, the mediators'
// queue, the stores.
constexpr Duration kStoresNeed = 5s;
// What the channels' stop needs at least: their disconnection, side by side, whose handlers may
// each wait out the database's busy time once.
constexpr Duration kChannelsNeed = 10s;
// What the requests still running need to be answered once the links they wait on have ended: a
// send written to a service that no longer answers fails as soon as its link goes.
constexpr Duration kAnswersNeed = 5s;

// The part of the stop's budget that a step may take, so that those after it keep `after`.
Context LeavingFor(const Context& ctx, Duration after) {
  const std::optional<Duration> remaining = ctx.Remaining();
  if (!remaining) return ctx;
  return ctx.WithTimeout(std::max<Duration>(*remaining - after, Duration::zero()));
}

}  // namespace

// After the watchdog and before the listener: the channels reconnect while the API is served, and
// are disconnected once it no longer is.
void Gateway::AppendChannelHooks() {
  lifecycle_.Append({.name = "channels",
                     .start = [this](const Context& ctx) -> Result<void> {
                       channel_->Start(ctx);
                       return {};
                     },
                     .stop = [this](const Context& ctx) -> Result<void> {
                       // What the channels could not store yet may take the budget but for the
                       // moment that the hooks after this one need.
                       channel_->Stop(LeavingFor(ctx, kStoresNeed));
                       return {};
                     }});
}

// The shared module: the documents, built from every route registered, and the watchdog.
Result<void> Gateway::AssembleShared(std::function<void()> request_shutdown) {
  TRY_ASSIGN(std::string document, BuildApiDocument(router_.controllers(), GatewayDocumentInfo()));
  RegisterDocsRoutes(router_, std::move(document));
  StartParentWatchdog(lifecycle_, GetEnv("OSTREL_PARENT_PID"), std::move(request_shutdown));
  return {};
}

// The listener: loopback only unless a global API key guards the API, since without one anyone
// who reaches the port could read every message and send as the user. Pages in the user's
// browser reach loopback too: only those of the allowed origins, and the documentation page, are
// served.
void Gateway::StartHttpServer() {
  const bool everywhere = !config_.global_api_key.empty();
  Handler handler = Cors(config_.allowed_origins,
                         RefuseBrowserRequests({.loopback_host_only = !everywhere,
                                                .allowed_origins = config_.allowed_origins},
                                               router_.AsHandler()));
  lifecycle_.Append(
      {.name = "http",
       .start = [this, everywhere, handler](const Context&) -> Result<void> {
         const std::optional<std::uint16_t> port = ParseInt<std::uint16_t>(config_.port);
         if (!port) {
           const Error error(fmt::format("invalid port {}", Quote(config_.port)));
           Log().Error("http server error", {{"error", error}});
           return Fail(error);
         }
         server_ = std::make_unique<HttpServer>(
             handler, HttpServerOptions{.all_interfaces = everywhere, .port = *port});
         if (auto started = server_->Start(); !started) {
           Log().Error("http server error", {{"error", started.error()}});
           return started;
         }
         // The listen address as host and port: ":3032" for every interface, "localhost:3032"
         // for the loopback addresses alone.
         Log().Info(
             "http server started",
             {{"addr", fmt::format("{}:{}", everywhere ? "" : "localhost", server_->port())}});
         return {};
       },
       .stop = [this](const Context& ctx) -> Result<void> {
         Log().Info("http server shutting down");
         // The requests in progress are let finish; a connect waiting for a first code would
         // otherwise wait until its pairing ends.
         channel_->EndWaits();
         const Context share = LeavingFor(ctx, kChannelsNeed + kStoresNeed);
         // A request that waits on the service (a send written to one that has stopped answering)
         // would hold the stop for as long as the service lets it. Once the requests have had
         // their time, the live channels are disconnected, which ends such waits, so that the
         // requests are answered within the server's share rather than cut at its end.
         TaskGroup links;
         links.Spawn("end links at the stop", [this, share](const Context& task) {
           const std::optional<Duration> remaining = share.Remaining();
           const Duration wait =
               remaining ? std::max<Duration>(*remaining - kAnswersNeed, {}) : Duration::max();
           if (!task.Sleep(wait)) return;
           Log().Info(
               "requests still running at the stop: disconnecting the channels they wait on");
           channel_->registry().DisconnectAll();
         });
         // Requests still running when its part of the budget ends are cut.
         Result<void> stopped = server_->Stop(share);
         links.Stop();
         return stopped;
       }});
}

}  // namespace ostrel::gateway
