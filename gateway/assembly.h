#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gateway/core/config.h"
#include "gateway/core/store.h"
#include "gateway/http/router.h"
#include "gateway/http/server.h"
#include "gateway/lifecycle.h"

namespace ostrel::gateway {

// The gateway's composition root: every component, built once, and the hooks that start them in
// this order and stop them in reverse: store, mediators, outbox, watchdog, HTTP. (The WhatsApp
// store and the channels take their places beside them when the channel context joins.)
class Gateway {
 public:
  // Builds every component and appends its hooks; nothing runs yet. Fails when the configuration
  // is invalid or the database cannot be opened. `request_shutdown` is how the gateway asks to be
  // stopped (the watchdog does, when the desktop shell is gone); it may be called from any thread.
  static Result<std::unique_ptr<Gateway>> Assemble(const Context& ctx,
                                                   std::function<void()> request_shutdown);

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

  void AssembleCore(const Context& ctx);
  void AssembleShared(std::function<void()> request_shutdown);
  void StartHttpServer();

  Config config_;
  std::unique_ptr<SqliteStore> store_;
  HttpRouter router_;
  std::unique_ptr<HttpServer> server_;
  Lifecycle lifecycle_;
};

}  // namespace ostrel::gateway
