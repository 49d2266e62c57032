/*
 * Tests of the registry's promises against a fake factory that keeps what it made and can be told
 * to fail. They cover one live channel per identifier under concurrent Register calls, nothing
 * held after a failed Create, and a single disconnect per channel through Remove and
 * DisconnectAll.
 */
#include "gateway/channel/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fake_channel/fake_channel.h"
#include "testing/support/assertions.h"

namespace ostrel::gateway {
namespace {

// The last live channel that the factory made for `id`.
std::shared_ptr<FakeChannel> Latest(const FakeChannelFactory& factory, const Uuid& id) {
  // Stays null when the factory made none for `id`, so callers that dereference it must have
  // registered the channel first.
  std::shared_ptr<FakeChannel> latest;
  for (const auto& channel : factory.channels()) {
    if (channel->GetChannelID() == id) latest = channel;
  }
  return latest;
}

const Uuid kFirst = *Uuid::Parse("11111111-2222-4333-8444-555555555555");
const Uuid kSecond = *Uuid::Parse("22222222-2222-4333-8444-555555555555");

TEST(ChannelRegistryTest, MakesOneLiveChannelPerIdentifier) {
  FakeChannelFactory factory;
  ChannelRegistryImpl registry(factory);
  std::vector<std::shared_ptr<Channel>> got(8);
  std::vector<std::thread> threads;
  threads.reserve(got.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it. Each thread writes its own
    // element, so `got` needs no lock until the joins.
    threads.emplace_back([&, i] {
      got[i] = *registry.Register({}, kFirst, {.owner_id = fmt::format("owner-{}", i)});
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(factory.channels().size(), 1u);
  for (const auto& channel : got) EXPECT_EQ(channel, got.front());
  EXPECT_EQ(registry.Get(kFirst), got.front());
  EXPECT_EQ(registry.Get(kSecond), nullptr);
}

TEST(ChannelRegistryTest, HoldsNothingWhenTheFactoryFails) {
  FakeChannelFactory factory;
  ChannelRegistryImpl registry(factory);
  factory.FailCreate("device store unreadable");
  EXPECT_EQ(test::ErrorText(registry.Register({}, kFirst, {})), "device store unreadable");
  EXPECT_EQ(registry.Count(), 0u);
  // Create works again from here; the failed attempt must not have blocked the identifier.
  factory.FailCreate("");
  EXPECT_OK(registry.Register({}, kFirst, {}));
  EXPECT_EQ(factory.channels().size(), 1u);
}

TEST(ChannelRegistryTest, RemovingDisconnectsOnceAndLeavesHoldersAChannelToFinishWith) {
  FakeChannelFactory factory;
  ChannelRegistryImpl registry(factory);
  ASSERT_OK_AND_ASSIGN(const std::shared_ptr<Channel> held, registry.Register({}, kFirst, {}));
  ASSERT_OK(registry.Register({}, kSecond, {}));
  registry.Remove(kFirst);
  registry.Remove(kFirst);
  EXPECT_EQ(Latest(factory, kFirst)->disconnects(), 1);
  EXPECT_EQ(registry.Get(kFirst), nullptr);
  EXPECT_EQ(held->GetChannelID(), kFirst);  // still alive for whoever holds it

  registry.DisconnectAll();
  EXPECT_EQ(registry.Count(), 0u);
  EXPECT_EQ(Latest(factory, kSecond)->disconnects(), 1);
  // Still one: the channel was unlinked by Remove, so DisconnectAll did not reach it.
  EXPECT_EQ(Latest(factory, kFirst)->disconnects(), 1);
}

}  // namespace
}  // namespace ostrel::gateway
