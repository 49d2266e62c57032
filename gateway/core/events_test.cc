/*
 * Checks event envelopes down to the byte, then their decoding into typed events, and last the
 * entity base that collects them. Fixed clocks are used wherever an exact identifier or time text
 * is expected, because the time is part of what is hashed.
 */
#include "gateway/core/events.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "gateway/core/entity.h"
#include "testing/support/assertions.h"
#include "testing/support/fake_clock.h"

namespace ostrel::gateway {
namespace {

struct DeletedPayload {
  std::string channel_id;
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields("ChannelDeletedPayload",
                        json::Field("channelId", &DeletedPayload::channel_id),
                        json::Field("ownerId", &DeletedPayload::owner_id));
  }
};

const Uuid kEntity = *Uuid::Parse("11111111-2222-4333-8444-555555555555");
const std::string kOwner = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// The version is the upper half of byte 6: in a02e4cb0-cfd1-58ad-… that byte is 0x58, and 0x58 >>
// 4 is 5.
int VersionOf(const Uuid& id) { return id.bytes()[6] >> 4; }

TEST(DomainEvent, TheIdentifierIsDerivedFromTheEnvelope) {
  const test::FakeClock clock(Time::FromUnix(1741064767, 89'000'000));
  const auto event = NewDomainEvent("channel.channel_deleted", kEntity, kOwner,
                                    DeletedPayload{kEntity.String(), kOwner}, clock);
  // The hashed text is the envelope without "id", its members in the order NewDomainEvent writes
  // them. Reordering them, or changing how any value is encoded, changes the digest and so every
  // identifier.
  const std::string hashed =
      R"({"entityId":"11111111-2222-4333-8444-555555555555","ownerId":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
      R"("time":"2025-03-04T05:06:07.089Z","name":"channel.channel_deleted","payload":)"
      R"({"channelId":"11111111-2222-4333-8444-555555555555","ownerId":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"}})";
  EXPECT_EQ(hashed.size(), 279u);
  EXPECT_TRUE(Hex(Sha256(hashed)).starts_with("b55c8527b6ff2c90"));
  EXPECT_EQ(event.GetEventID(), "a02e4cb0-cfd1-58ad-9c3f-584817ed1e77");
  // The full JSON is the same text with "id" put in front; substr(1) drops the opening brace that
  // the prefix already supplies.
  EXPECT_EQ(*event.ToJson(), R"({"id":"a02e4cb0-cfd1-58ad-9c3f-584817ed1e77",)" + hashed.substr(1));

  // Copies keep it; the same arguments a moment later give another one.
  const auto copy = event;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.GetEventID(), event.GetEventID());
  // One nanosecond is enough, because it shows in the time text and the digest covers that.
  test::FakeClock later(clock.Now() + 1ns);
  const auto again = NewDomainEvent("channel.channel_deleted", kEntity, kOwner,
                                    DeletedPayload{kEntity.String(), kOwner}, later);
  EXPECT_NE(again.id, event.id);
  EXPECT_EQ(VersionOf(again.id), 5);
  // The top two bits of byte 8 hold the UUID variant and must be binary 10. In the first
  // identifier that byte is 0x9c, and 0x9c & 0xC0 is 0x80.
  EXPECT_EQ(again.id.bytes()[8] & 0xC0, 0x80);
}

// Trailing zeros of the fraction are dropped, and the point with them when nothing is left:
// 89'000'000 ns reads .089, while 1 ns needs all nine digits. The text is hashed, so its format is
// part of every identifier.
TEST(DomainEvent, TimesAreWrittenWithTheFractionTheyHave) {
  const struct {
    std::int32_t nanos;
    std::string_view text;
  } kCases[] = {{0, "2025-03-04T05:06:07Z"},
                {89'000'000, "2025-03-04T05:06:07.089Z"},
                {1, "2025-03-04T05:06:07.000000001Z"}};
  for (const auto& c : kCases) {
    const test::FakeClock clock(Time::FromUnix(1741064767, c.nanos));
    const auto event = NewDomainEvent("n", kEntity, "", DeletedPayload{}, clock);
    EXPECT_TRUE(event.ToJson()->contains(fmt::format("\"time\":\"{}\"", c.text)));
  }
}

TEST(IntegrationEvent, HasNoEntityAndEscapesItsPayload) {
  const test::FakeClock clock;
  const auto event = NewIntegrationEvent("integration.channel.connected", kOwner,
                                         DeletedPayload{"<b>", ""}, clock);
  // "ownerId" directly after "id" shows that no entity is written.
  EXPECT_TRUE(event.ToJson()->starts_with(R"({"id":")" + event.GetEventID() + R"(","ownerId":)"));
  EXPECT_EQ(event.GetPayload(), R"({"channelId":"\u003cb\u003e","ownerId":""})");
  EXPECT_EQ(VersionOf(event.id), 5);
}

// Takes the three ways through UnmarshalDomainEvent in turn: an event already of the wanted type
// is copied, a raw one is decoded, and one without a payload is refused.
TEST(UnmarshalDomainEvent, TypesWhatComesRawAndRefusesWhatCannot) {
  const auto typed =
      NewDomainEvent("channel.channel_deleted", kEntity, kOwner, DeletedPayload{"c", "o"});
  ASSERT_OK_AND_ASSIGN(const auto same, UnmarshalDomainEvent<DeletedPayload>(typed));
  EXPECT_EQ(same.id, typed.id);
  EXPECT_EQ(same.time, typed.time);

  RawDomainEvent raw;
  raw.name = "channel.channel_deleted";
  raw.entity_id = kEntity;
  raw.time = Time::FromUnixMillis(1'700'000'000'123);
  // The key differs from channelId only in letter case and still matches; "other" is unknown and
  // ignored, and the absent ownerId stays empty.
  raw.payload.text = R"({"CHANNELID":"c2","other":1})";
  ASSERT_OK_AND_ASSIGN(const auto decoded, UnmarshalDomainEvent<DeletedPayload>(raw));
  EXPECT_EQ(decoded.payload.channel_id, "c2");
  EXPECT_EQ(decoded.payload.owner_id, "");
  EXPECT_EQ(decoded.entity_id, kEntity);
  EXPECT_EQ(decoded.time, raw.time);  // what the lifecycle handlers judge an event's age by

  raw.payload.text = "not json";
  EXPECT_TRUE(UnmarshalDomainEvent<DeletedPayload>(raw).error().text().starts_with(
      "failed to unmarshal payload for channel.channel_deleted: "));

  // Implements DomainEventI but not PayloadProvider, so the cast to a payload source gives null
  // and the call fails before any decoding.
  struct Bare final : DomainEventI {
    Uuid GetEntityID() const override { return {}; }
    std::string GetEventName() const override { return "channel.bare"; }
    std::string GetOwnerID() const override { return ""; }
    Time GetTime() const override { return {}; }
    Result<std::string> ToJson() const override { return std::string("{}"); }
  };
  const std::string error = UnmarshalDomainEvent<DeletedPayload>(Bare()).error().text();
  // Only the two ends are compared, as the spelling of a local type's name between them depends on
  // the compiler.
  EXPECT_TRUE(error.starts_with("unexpected event type ")) << error;
  EXPECT_TRUE(error.ends_with(" for domain event channel.bare")) << error;
}

TEST(BaseEntity, CountsChangesAndHandsOverItsEvents) {
  const test::FakeClock clock;
  BaseEntity entity = NewBaseEntity({}, clock);
  // With no identifier given a random one is made, which is version 4, unlike the name-based
  // version 5 of events.
  EXPECT_EQ(VersionOf(entity.id.UUID()), 4);
  EXPECT_EQ(entity.version, 1);
  EXPECT_EQ(entity.created_at, entity.updated_at);
  const ID chosen = NewID();
  EXPECT_EQ(NewBaseEntity({chosen}).id, chosen);

  ASSERT_OK(entity.IncrementVersion(clock));
  ASSERT_OK(entity.IncrementVersion(clock));
  // A new entity starts at 1, so two increments give 3.
  EXPECT_EQ(entity.version, 3);
  for (const char* name : {"a", "b", "c"}) {
    entity.AddDomainEvent(
        std::make_shared<RawDomainEvent>(NewDomainEvent(name, {}, "", json::RawJson{})));
  }
  const auto events = entity.PullDomainEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2]->GetEventName(), "c");
  // Pulling empties the entity's list, so the same event is not handed over twice.
  EXPECT_TRUE(entity.PullDomainEvents().empty());

  EXPECT_TRUE(ID().IsZero());
  EXPECT_EQ(ID().String(), "00000000-0000-0000-0000-000000000000");
  // Reconstruction takes stored values as they are: version 0 stays 0 and is not raised to the 1
  // of a new entity.
  const BaseEntity stored = ReconstructBaseEntity({kEntity, clock.Now(), clock.Now(), 0});
  EXPECT_EQ(stored.version, 0);
  EXPECT_EQ(stored.id.Value(), kEntity.String());
}

}  // namespace
}  // namespace ostrel::gateway
