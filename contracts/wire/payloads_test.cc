#include "contracts/wire/payloads.h"

#include <gtest/gtest.h>

#include "testing/support/assertions.h"

namespace ostrel::wire {
namespace {

const Uuid kChannel = *Uuid::Parse("11111111-2222-4333-8444-555555555555");

TEST(PayloadsTest, OmitOrNullTheirEmptyPartsAsTheContractSays) {
  ChannelConnectedPayload connected{
      .channel_id = kChannel, .platform = "WHATSAPP", .owner_id = "o"};
  EXPECT_EQ(
      *json::Encode(connected),
      R"({"channelId":"11111111-2222-4333-8444-555555555555","platform":"WHATSAPP","ownerId":"o"})");
  connected.platform_data = {R"({ "pushName" : "Ada" })"};
  EXPECT_EQ(*json::Encode(connected),
            R"({"channelId":"11111111-2222-4333-8444-555555555555","platform":"WHATSAPP",)"
            R"("platformData":{"pushName":"Ada"},"ownerId":"o"})");

  const ChannelSpecialPlatformEventReceivedPayload platform_event{.channel_id = kChannel};
  EXPECT_NE(json::Encode(platform_event)->find(R"("payload":null)"), std::string::npos);

  ChannelPresenceUpdatedPayload presence{.channel_id = kChannel,
                                         .observed_at = Time::FromUnix(1'700'000'000)};
  EXPECT_EQ(json::Encode(presence)->find("lastSeen"), std::string::npos);
  presence.last_seen = 1'699'999'000;
  EXPECT_NE(json::Encode(presence)->find(R"("lastSeen":1699999000,)"), std::string::npos);

  ChannelMessageDeliveredPayload delivered{.channel_id = kChannel};
  EXPECT_NE(json::Encode(delivered)->find(R"("messageIds":null)"), std::string::npos);
  delivered.message_ids.emplace();
  EXPECT_NE(json::Encode(delivered)->find(R"("messageIds":[])"), std::string::npos);

  const ChannelMessagesSyncedPayload synced{.channel_id = kChannel, .total = 3, .inserted = 0};
  EXPECT_NE(json::Encode(synced)->find(R"("total":3,"inserted":0)"), std::string::npos);
}

TEST(PayloadsTest, DecodeWhateverTheOrderAndIgnoreUnknownKeys) {
  ASSERT_OK_AND_ASSIGN(const ChannelSyncProgressPayload progress,
                       json::Decode<ChannelSyncProgressPayload>(
                           R"({"percent":40,"extra":true,"historySyncType":"initial",)"
                           R"("channelId":"11111111-2222-4333-8444-555555555555","ownerId":"o"})"));
  EXPECT_EQ(progress.channel_id, kChannel);
  EXPECT_EQ(progress.history_sync_type, "initial");
  EXPECT_EQ(progress.percent, 40);
  EXPECT_EQ(*json::Encode(progress),
            R"({"channelId":"11111111-2222-4333-8444-555555555555","ownerId":"o",)"
            R"("historySyncType":"initial","percent":40})");
}

}  // namespace
}  // namespace ostrel::wire
