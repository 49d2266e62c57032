#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "gateway/channel/module.h"
#include "gateway/channel/port.h"
#include "gateway/core/config.h"
#include "gateway/core/domain_event_repository.h"
#include "gateway/core/external_mediator.h"
#include "gateway/core/mediator.h"
#include "gateway/core/outbox_dispatcher.h"
#include "gateway/core/polling.h"
#include "gateway/core/store.h"
#include "gateway/core/unit_of_work.h"
#include "gateway/http/events.h"
#include "gateway/http/router.h"
#include "gateway/http/server.h"
#include "gateway/lifecycle.h"
#include "gateway/whatsapp/factory.h"

namespace ostrel::gateway {

// The gateway's composition root: every component, built once, and the hooks that start them in
// this order and stop them in reverse: store, WhatsApp store (with the WhatsApp factory only),
// mediators, outbox, watchdog, channels, HTTP.
class Gateway {
 public:
  // Builds every component and appends its hooks; nothing runs yet. Fails when the configuration
  // is invalid or the database cannot be opened. `request_shutdown` is how the gateway asks to be
  // stopped (the watchdog does, when the desktop shell is gone); it may be called from any thread.
  // `factory` makes the live channels; without one, the WhatsApp factory does.
  static Result<std::unique_ptr<Gateway>> Assemble(
      const Context& ctx, std::function<void()> request_shutdown,
      std::unique_ptr<ChannelFactory> factory = nullptr);

  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  ~Gateway();

  Lifecycle& lifecycle() { return lifecycle_; }
  const Config& config() const { return config_; }
  const HttpRouter& router() const { return router_; }
  // Once the HTTP hook has started.
  std::uint16_t port() const { return server_ ? server_->port() : 0; }

 private:
  Gateway() = default;

  void AppendStoreHook();
  Result<std::unique_ptr<ChannelFactory>> AssembleWhatsApp(const Context& ctx);
  void AssembleCore();
  void AssembleChannel(std::unique_ptr<ChannelFactory> factory);
  Result<void> AssembleShared(std::function<void()> request_shutdown);
  void AppendChannelHooks();
  void FeedEventStream(EventStreamController::Sink sink);
  void StartHttpServer();

  // In the order of construction; each uses only what comes before it.
  Config config_;
  std::unique_ptr<SqliteStore> store_;
  std::optional<SqliteWalPollingStrategy> domain_polling_;
  std::optional<SqliteWalPollingStrategy> external_polling_;
  std::optional<SqliteUnitOfWork> unit_of_work_;
  std::unique_ptr<ExternalMediator> external_mediator_;
  std::unique_ptr<InternalMediator> internal_mediator_;
  std::optional<SqliteDomainEventRepository> domain_events_;
  std::optional<SqliteOutboxDispatcher> outbox_dispatcher_;
  // The client's tables outlive every channel: declared before the factory and the module.
  std::optional<whatsapp::TamselStore> tamsel_store_;
  whatsapp::TamselChannelFactory* whatsapp_factory_ = nullptr;  // factory_, when it is that one
  std::unique_ptr<ChannelFactory> factory_;
  std::unique_ptr<ChannelModule> channel_;
  HttpRouter router_;
  std::unique_ptr<HttpServer> server_;
  Lifecycle lifecycle_;
};

}  // namespace ostrel::gateway
