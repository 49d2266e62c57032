/*
 * Checks the form and randomness of message identifiers at fixed times, and which send phases are
 * logged.
 */
#include "tamsel/messaging/message_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "tamsel/messaging/send_options.h"

namespace ostrel::tamsel {
namespace {

bool IsUpperHex(char c) { return std::isdigit(c) || (c >= 'A' && c <= 'F'); }

TEST(MessageIDTest, IsTwentyTwoCharactersAndRandomWithOrWithoutAnOwnJID) {
  const Time now = Time::FromUnix(1'700'000'000);
  for (const JID& own : {JID{}, NewJID("12345", kUserServer)}) {
    const MessageID first = GenerateMessageID(own, now);
    ASSERT_EQ(first.size(), 22u);
    EXPECT_TRUE(first.starts_with("3EB0"));
    EXPECT_TRUE(std::ranges::all_of(first.substr(4), IsUpperHex)) << first;
    // Own address and time are the same in both calls, so only the random bytes can make them
    // differ.
    EXPECT_NE(GenerateMessageID(own, now), first);
  }
}

TEST(MessageIDTest, FacebookIdentifiersGrowWithTime) {
  const Time now = Time::FromUnixMillis(1'700'000'000'123);
  const std::int64_t first = GenerateFacebookMessageID(now);
  // Shifting back drops the random bits and leaves the milliseconds.
  EXPECT_EQ(first >> 22, now.UnixMillis());
  // One millisecond adds 4,194,304, and the random part is at most 4,194,303, so this holds for
  // every draw.
  EXPECT_GT(GenerateFacebookMessageID(now + 1ms), first);
}

TEST(MessageDebugTimingsTest, LogsTheAlwaysPresentPhasesAndTheOthersOnlyWhenSet) {
  const auto keys = [](const MessageDebugTimings& timings) {
    std::vector<std::string> keys;
    for (const LogAttribute& attribute : timings.LogAttributes()) {
      keys.emplace_back(attribute.key);
    }
    return keys;
  };
  const std::vector<std::string> always = {"queue",        "marshal", "get_devices",
                                           "peer_encrypt", "send",    "resp"};
  EXPECT_EQ(keys({}), always);
  EXPECT_EQ(MessageDebugTimings{}.LogAttributes()[0].text, "0s");
  // The optional phases appear at their place in the sequence, not at the end.
  EXPECT_EQ(keys({.lid_fetch = 1ms, .group_encrypt = 2ms, .retry = 3ms}),
            (std::vector<std::string>{"lid_fetch", "queue", "marshal", "get_devices",
                                      "group_encrypt", "peer_encrypt", "send", "resp", "retry"}));
}

}  // namespace
}  // namespace ostrel::tamsel
