#include <gtest/gtest.h>

#include <functional>

#include "gateway/channel/channel.h"
#include "gateway/channel/fixture_test.h"
#include "gateway/channel/remote_message.h"

namespace ostrel::gateway::entities {
namespace {

TEST(ChannelAggregateTest, RecordsEachChangeAsOneEventAndOneVersion) {
  EXPECT_EQ(CodeOf(NewChannel({.name = ""}).error()), "REMOTE_INVALID_PARAMS");
  ASSERT_OK_AND_ASSIGN(Channel channel, NewChannel({.name = "main", .owner_id = "o"}));
  EXPECT_EQ(channel.version, 1);
  EXPECT_EQ(channel.credentials, "{}");
  channel.SetConnected("x");
  channel.SetConnected("x");
  channel.SetDisconnected();
  EXPECT_EQ(channel.version, 4);
  EXPECT_EQ(channel.owner_remote_id, "x");
  const auto events = channel.PullDomainEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]->GetEventName(), "channel.channel_created");
  EXPECT_EQ(events[3]->GetEventName(), "channel.channel_disconnected");
}

TEST(ChannelAggregateTest, AppliesLifecycleEventsAndRefusesOthersUnchanged) {
  Channel channel = ReconstructChannel({.status = "CREATED", .version = 5});
  const Time updated = channel.updated_at;
  ASSERT_OK(channel.Apply("channel.gateway_connected", "not even json"));
  EXPECT_EQ(channel.status, "CONNECTED");
  EXPECT_EQ(channel.version, 6);
  EXPECT_EQ(channel.updated_at, updated);
  const auto refused = channel.Apply("channel.gateway_logged_out", "{}");
  EXPECT_EQ(refused.error().text(),
            R"(channel: unknown lifecycle event "channel.gateway_logged_out")");
  EXPECT_FALSE(channel.Apply("channel.channel_created", "{"));
  EXPECT_EQ(channel.version, 6);
}

TEST(RemoteAggregateTest, GuardsComeInTheirOrder) {
  const Time at = Time::FromUnix(100);
  const struct {
    std::string_view name;
    ReconstructRemoteParams state;
    std::function<Result<void>(Remote&)> act;
    std::string_view code;  // empty: accepted
  } cases[] = {
      {"pin pinned",
       {.pinned_at = at},
       [&](Remote& r) { return r.Pin(at); },
       "REMOTE_ALREADY_PINNED"},
      {"pin deleted and pinned",
       {.deleted_at = at, .pinned_at = at},
       [&](Remote& r) { return r.Pin(at); },
       "REMOTE_DELETED"},
      {"unpin deleted",
       {.deleted_at = at, .pinned_at = at},
       [](Remote& r) { return r.Unpin(); },
       ""},
      {"unpin unpinned", {}, [](Remote& r) { return r.Unpin(); }, "REMOTE_NOT_PINNED"},
      {"archive deleted",
       {.deleted_at = at},
       [](Remote& r) { return r.Archive(); },
       "REMOTE_DELETED"},
      {"unarchive deleted",
       {.deleted_at = at, .archived = true},
       [](Remote& r) { return r.Unarchive(); },
       ""},
      {"unmute deleted",
       {.deleted_at = at},
       [](Remote& r) { return r.Unmute(); },
       "REMOTE_DELETED"},
      {"mute muted",
       {.mute_expiration = at},
       [&](Remote& r) { return r.Mute(at + std::chrono::hours(1)); },
       ""},
      {"delete deleted",
       {.deleted_at = at},
       [&](Remote& r) { return r.MarkDeleted(at); },
       "REMOTE_ALREADY_DELETED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Remote remote = ReconstructRemote(c.state);
    const std::int64_t version = remote.version;
    const Result<void> result = c.act(remote);
    if (c.code.empty()) {
      ASSERT_OK(result);
      EXPECT_EQ(remote.version, version + 1);
      EXPECT_EQ(remote.PullDomainEvents().size(), 1u);
    } else {
      EXPECT_EQ(CodeOf(result.error()), c.code);
      EXPECT_EQ(remote.version, version);
      EXPECT_TRUE(remote.PullDomainEvents().empty());
    }
  }
}

TEST(MessageAggregateTest, ADeletedMessageIsFinal) {
  Message message = ReconstructMessage({.content = R"({"text":"a"})"});
  ASSERT_OK(message.Edit(R"({"text":"b"})", Time::FromUnix(7)));
  ASSERT_OK(message.SoftDelete(Time::FromUnix(8)));
  EXPECT_EQ(CodeOf(message.Edit("{}", Time::FromUnix(9)).error()), "MESSAGE_DELETED");
  EXPECT_EQ(CodeOf(message.SoftDelete(Time::FromUnix(9)).error()), "MESSAGE_ALREADY_DELETED");
  const auto events = message.PullDomainEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0]->ToJson()->find(R"("timestamp":7)"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::gateway::entities
