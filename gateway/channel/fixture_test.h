#pragma once

// The channel context over a real database in a temporary folder and stand-in live channels:
// what the tests of this folder share. Events are delivered by draining the outbox by hand.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gateway/channel/module.h"
#include "gateway/core/errors.h"
#include "gateway/core/outbox_dispatcher.h"
#include "testing/fake_channel/fake_channel.h"
#include "testing/support/assertions.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::gateway {

inline constexpr std::string_view kOwner = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline constexpr std::string_view kOtherOwner = "11111111-2222-4333-8444-555555555555";

// The application error code of `error`, or empty.
inline std::string CodeOf(const Error& error) {
  const AppError* app = FindAppError(error);
  return app ? app->code : "";
}

class ChannelFixture : public ::testing::Test {
 protected:
  ChannelFixture()
      : store_(test::Must(NewSqliteStore({}, dir_.path()))),
        uow_(store_->DB(), &polling_),
        events_(*store_, uow_),
        external_(SqlExternalMediator::WithoutIngress(store_->DB(), "integration", polling_)),
        outbox_(store_->DB(), mediator_, polling_),
        module_(ModuleDeps(Duration(0))),
        use_cases_(module_.channel_repo(), module_.registry(), events_, uow_,
                   module_.message_projection_repo()) {
    module_.RegisterDomainEventHandlers();
  }

  // What a module over these stores and stand-ins is built from; the fixture's own reconnects at
  // once.
  ChannelModuleDeps ModuleDeps(Duration reconnect_delay) {
    return {.config = config_,
            .store = *store_,
            .uow = uow_,
            .domain_event_repo = events_,
            .mediator = mediator_,
            .external_mediator = *external_,
            .factory = factory_,
            .reconnect_delay = reconnect_delay};
  }

  // Delivers every stored domain event to the handlers, as the dispatcher's loop would.
  void Drain() {
    while (test::Must(outbox_.DrainOnce({})) > 0) {
    }
  }

  std::int64_t Count(std::string_view query) {
    return *test::Must(store_->DB().QueryRow<std::int64_t>({}, query));
  }

  std::string Text(std::string_view query) {
    return *test::Must(store_->DB().QueryRow<std::string>({}, query));
  }

  // A stored channel of kOwner, with its live channel connected as far as both sides know.
  std::string ConnectedChannel(std::string name = "main") {
    const CreateChannelOutput created =
        test::Must(use_cases_.create_channel.Execute({}, {name, "WHATSAPP", std::string(kOwner)}));
    std::optional<entities::Channel> channel =
        test::Must(module_.channel_repo().Find({}, created.id));
    channel->SetConnected("15550001111@s.whatsapp.net");
    test::Must(module_.channel_repo().Save({}, *channel));
    ChannelPtr live = test::Must(module_.registry().Register({}, channel->id.UUID(), {}));
    static_cast<FakeChannel&>(*live).SetStatus(ConnectionStatus::kConnected);
    return created.id;
  }

  test::TempDir dir_;
  Config config_;
  std::unique_ptr<SqliteStore> store_;
  SqliteWalPollingStrategy polling_{std::chrono::milliseconds(50), std::chrono::seconds(2)};
  SqliteUnitOfWork uow_;
  SqliteDomainEventRepository events_;
  ChannelMediator mediator_;
  std::unique_ptr<SqlExternalMediator> external_;
  SqliteOutboxDispatcher outbox_;
  FakeChannelFactory factory_;
  ChannelModule module_;
  ChannelUseCases use_cases_;
};

}  // namespace ostrel::gateway
