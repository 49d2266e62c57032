/*
 * Builds the event of a received text and fills a new SQLite store with a channel, a chat and a
 * run of such texts. SeedBacklog saves the channel first, since the chat and the events carry its
 * id, then the events through the unit of work. It closes the store before it returns and gives
 * back only the id.
 */
#include "testing/fake_channel/received_text.h"

#include "contracts/wire/payloads.h"
#include "gateway/channel/channel_repository.h"
#include "gateway/channel/events.h"
#include "gateway/channel/remote_repository.h"
#include "gateway/core/domain_event_repository.h"
#include "gateway/core/store.h"
#include "gateway/core/unit_of_work.h"
#include "testing/support/must.h"

namespace ostrel::gateway {

DomainEventPtr ReceivedText(const Uuid& channel_id, const std::string& owner_id,
                            const std::string& chat, int n) {
  // One time derived from `n` serves as sent, occurred and observed time, so no clock is read. Two
  // calls with the same arguments differ in these fields only by the random internal id.
  const Time sent = Time::FromUnix(1700000000 + n);
  return MakeEvent(event_names::kMessageReceived, channel_id, owner_id,
                   wire::ChannelMessageReceivedPayload{.channel_id = channel_id,
                                                       .message_id = "M" + std::to_string(n),
                                                       .internal_message_id = Uuid::Random(),
                                                       .remote_id = chat,
                                                       .sender_id = chat,
                                                       .author = "HUMAN",
                                                       .timestamp = sent.Unix(),
                                                       .occurred_at = sent,
                                                       .observed_at = sent,
                                                       .message_type = "TEXT",
                                                       .content = {R"({"text":"hi"})"},
                                                       .platform = "WHATSAPP",
                                                       .owner_id = owner_id});
}

Uuid SeedBacklog(const std::string& data_dir, const std::string& owner_id, const std::string& chat,
                 int count, bool connected) {
  auto store = test::Must(NewSqliteStore({}, data_dir));
  // Declared before the unit of work that gets its address, so it is destroyed after it.
  SqliteWalPollingStrategy polling(std::chrono::milliseconds(50), std::chrono::seconds(2));
  SqliteUnitOfWork uow(store->DB(), &polling);
  SqliteDomainEventRepository events(*store, uow);
  SqliteChannelRepository channels(*store, events, uow);
  entities::Channel channel = test::Must(
      entities::NewChannel({.name = "main", .platform = "WHATSAPP", .owner_id = owner_id}));
  // Runs for a disconnected channel too, because this call is what gives it the account address.
  channel.SetConnected("15550001111@s.whatsapp.net");
  if (!connected) channel.SetDisconnected();
  channel.PullDomainEvents();  // the backlog is the messages alone
  test::Must(channels.Save({}, channel));
  SqliteRemoteProjectionRepository remotes(*store);
  test::Must(remotes.InsertIfNew({}, {.channel_id = channel.id.String(),
                                      .remote_id = chat,
                                      .type = "USER",
                                      .platform = "WHATSAPP"}));
  std::vector<DomainEventPtr> backlog;
  backlog.reserve(count);
  // A count of 3 gives M0, M1 and M2, sent one second apart, so list order is also time order.
  for (int i = 0; i < count; ++i)
    backlog.push_back(ReceivedText(channel.id.UUID(), owner_id, chat, i));
  // SaveAll gets `tx`, the context Execute hands in, and not an empty one like the calls above, so
  // that the events belong to this unit of work.
  test::Must(uow.Execute({}, [&](const Context& tx) { return events.SaveAll(tx, backlog); }));
  store->Close();
  return channel.id.UUID();
}

}  // namespace ostrel::gateway
