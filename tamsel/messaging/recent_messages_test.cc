#include "tamsel/messaging/recent_messages.h"

#include <gtest/gtest.h>

#include "testing/support/assertions.h"
#include "testing/support/fake_clock.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {
namespace {

// Only the sent-plaintext part of the event buffer, in memory.
class FakeRetryStore : public EventBuffer {
 public:
  Result<std::optional<BufferedEvent>> GetBufferedEvent(const Context&,
                                                        const ByteArray<32>&) override {
    return std::nullopt;
  }
  Result<void> PutBufferedEvent(const Context&, const ByteArray<32>&, ByteView, Time) override {
    return {};
  }
  Result<void> DoDecryptionTxn(const Context& ctx,
                               const std::function<Result<void>(const Context&)>& fn) override {
    return fn(ctx);
  }
  Result<void> ClearBufferedEventPlaintext(const Context&, const ByteArray<32>&) override {
    return {};
  }
  Result<void> DeleteOldBufferedHashes(const Context&) override { return {}; }
  Result<void> DeleteOldOutgoingEvents(const Context&) override {
    ++cleanings;
    return {};
  }
  Result<OutgoingEvent> GetOutgoingEvent(const Context&, const JID& chat, const JID&,
                                         const std::string& id) override {
    const auto found = rows.find({chat, id});
    if (found == rows.end()) return Fail("not found");
    return found->second;
  }
  Result<void> AddOutgoingEvent(const Context&, const JID& chat, const std::string& id,
                                const std::string& format, ByteView plaintext) override {
    if (fail_writes) return Fail("disk full");
    rows[{chat, id}] = {.format = format, .plaintext = ToBytes(plaintext)};
    return {};
  }

  std::map<std::pair<JID, std::string>, OutgoingEvent> rows;
  int cleanings = 0;
  bool fail_writes = false;
};

WAWebProtobufsE2E::Message Text(std::string text) {
  WAWebProtobufsE2E::Message message;
  message.set_conversation(std::move(text));
  return message;
}

const JID kChat = NewJID("222", kUserServer);

TEST(RecentMessagesTest, ForgetsTheOldestOfTwoHundredFiftySevenAndKeepsItsOwnCopy) {
  RecentMessages recent;
  WAWebProtobufsE2E::Message message = Text("first");
  ASSERT_OK(recent.Add({}, kChat, "id0", &message, nullptr));
  message.set_conversation("changed by the caller");
  ASSERT_EQ(recent.Get(kChat, "id0").wa->conversation(), "first");

  for (std::size_t i = 1; i < RecentMessages::kSize; ++i) {
    ASSERT_OK(recent.Add({}, kChat, "id" + std::to_string(i), &message, nullptr));
  }
  EXPECT_FALSE(recent.Get(kChat, "id0").IsEmpty());
  ASSERT_OK(recent.Add({}, kChat, "id256", &message, nullptr));
  EXPECT_TRUE(recent.Get(kChat, "id0").IsEmpty());
  EXPECT_FALSE(recent.Get(kChat, "id1").IsEmpty());
  EXPECT_TRUE(recent.Get(NewJID("333", kUserServer), "id1").IsEmpty());
}

TEST(RecentMessagesTest, AMessageRememberedAgainOutlivesItsOlderSlot) {
  RecentMessages recent;
  const WAWebProtobufsE2E::Message message = Text("again");
  ASSERT_OK(recent.Add({}, kChat, "same", &message, nullptr));
  ASSERT_OK(recent.Add({}, kChat, "same", &message, nullptr));
  for (std::size_t i = 2; i < RecentMessages::kSize + 1; ++i) {
    ASSERT_OK(recent.Add({}, kChat, "id" + std::to_string(i), &message, nullptr));
  }
  // The first slot is overwritten by now; the second still holds the key.
  EXPECT_FALSE(recent.Get(kChat, "same").IsEmpty());
}

TEST(RecentMessagesTest, RetryStoreKeepsMessagesAndIsCleanedEveryTwelveHours) {
  FakeRetryStore store;
  test::FakeClock clock;
  RecentMessages recent(
      [&store] { return std::shared_ptr<EventBuffer>(std::shared_ptr<void>(), &store); }, clock);
  const WAWebProtobufsE2E::Message message = Text("stored");
  ASSERT_OK(recent.Add({}, kChat, "a", &message, nullptr));
  ASSERT_OK(recent.Add({}, kChat, "b", &message, nullptr));
  EXPECT_EQ(store.cleanings, 1);
  clock.Advance(11h);
  ASSERT_OK(recent.Add({}, kChat, "c", &message, nullptr));
  EXPECT_EQ(store.cleanings, 1);
  clock.Advance(2h);
  ASSERT_OK(recent.Add({}, kChat, "d", &message, nullptr));
  EXPECT_EQ(store.cleanings, 2);

  const OutgoingEvent& row = store.rows.at({kChat, "a"});
  auto parsed = ParseRecentMessage(row.format, *row.plaintext);
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->wa->conversation(), "stored");

  store.fail_writes = true;
  EXPECT_EQ(test::ErrorText(recent.Add({}, kChat, "e", &message, nullptr)),
            "failed to add message to retry store: disk full");
  EXPECT_TRUE(recent.Get(kChat, "e").IsEmpty());
}

TEST(RecentMessagesTest, ParseRefusesUnknownFormatsAndBadBytes) {
  EXPECT_EQ(test::ErrorText(ParseRecentMessage("xx", "")),
            "failed to unmarshal payload in retry store: unknown format in retry store: xx");
  EXPECT_FALSE(ParseRecentMessage("wa", "\xff\xff").has_value());
  EXPECT_FALSE(ParseRecentMessage("fb", "\x0a\x05").has_value());
}

}  // namespace
}  // namespace ostrel::tamsel
