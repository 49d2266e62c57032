/*
 * Pins down the JSON text of the channel payloads. Most checks encode a payload and compare or
 * search the text, so a change in key names, key order or the form of an absent value shows up
 * here; the last test decodes.
 */
#include "contracts/wire/wire.h"

#include <gtest/gtest.h>

namespace ostrel::wire {
namespace {

const Uuid kChannel = *Uuid::Parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");

TEST(WireTest, OptionalRawJsonIsLeftOutWhenEmptyAndEmbeddedOtherwise) {
  ChannelConnectedPayload payload{.channel_id = kChannel, .platform = "WHATSAPP", .owner_id = "o"};
  EXPECT_EQ(*json::Encode(payload),
            R"({"channelId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","platform":"WHATSAPP",)"
            R"("ownerId":"o"})");
  // The text goes in as JSON, not as a quoted string, and lands between platform and ownerId.
  payload.platform_data.text = R"({"a":[1,2]})";
  EXPECT_EQ(*json::Encode(payload),
            R"({"channelId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","platform":"WHATSAPP",)"
            R"("platformData":{"a":[1,2]},"ownerId":"o"})");
}

TEST(WireTest, AbsentValuesKeepTheirContractForm) {
  ChannelSpecialPlatformEventReceivedPayload event{.channel_id = kChannel};
  EXPECT_NE(json::Encode(event)->find(R"("payload":null)"), std::string::npos);

  ChannelPresenceUpdatedPayload presence{.channel_id = kChannel};
  EXPECT_EQ(json::Encode(presence)->find("lastSeen"), std::string::npos);
  presence.last_seen = 1700000000;
  EXPECT_NE(json::Encode(presence)->find(R"("lastSeen":1700000000)"), std::string::npos);

  // Three states differ on the wire: an unset list is null, an empty one is [], while an unset
  // lastSeen loses its key.
  ChannelMessageDeliveredPayload delivered{.channel_id = kChannel};
  EXPECT_NE(json::Encode(delivered)->find(R"("messageIds":null)"), std::string::npos);
  delivered.message_ids.emplace();
  EXPECT_NE(json::Encode(delivered)->find(R"("messageIds":[])"), std::string::npos);

  // Zero is a value here and must not be dropped as if absent.
  ChannelMessagesSyncedPayload synced{.channel_id = kChannel, .total = 3, .inserted = 0};
  EXPECT_NE(json::Encode(synced)->find(R"("inserted":0)"), std::string::npos);
}

TEST(WireTest, DecodingIgnoresOrderAndUnknownKeys) {
  const auto decoded = json::Decode<ChannelLoggedOutPayload>(
      R"({"ownerId":"o","extra":1,"reason":"phone","channelId":)"
      R"("7c9e6679-7425-40de-944b-e07fc1f90ae7","platform":"WHATSAPP"})");
  // ASSERT, because the lines below dereference the result.
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->channel_id, kChannel);
  EXPECT_EQ(decoded->reason, "phone");
  EXPECT_EQ(decoded->owner_id, "o");
  EXPECT_TRUE(decoded->platform_data.text.empty());
}

}  // namespace
}  // namespace ostrel::wire
