#include "gateway/whatsapp/link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::gateway::whatsapp {
namespace {

namespace ev = tamsel::events;
using State = Link::State;

// One step: the channel's own move, or a client event of a connection.
struct Step {
  enum Kind { kPair, kDial, kStop, kEvent } kind = kEvent;
  tamsel::Event event{};
  std::uint64_t connection = 0;  // of the event; for the channel's moves, the connections begun
  bool paired = true;
};

Step Pair(std::uint64_t begun) { return {.kind = Step::kPair, .connection = begun}; }
Step Dial() { return {.kind = Step::kDial}; }
Step Stop(std::uint64_t begun) { return {.kind = Step::kStop, .connection = begun}; }
Step Of(std::uint64_t connection, tamsel::Event event, bool paired = true) {
  return {
      .kind = Step::kEvent, .event = std::move(event), .connection = connection, .paired = paired};
}

struct Case {
  std::string name;
  std::vector<Step> steps;
  State state;
  // Whether the last step, an event, counted.
  bool counted;
};

TEST(LinkTest, FollowsTheConnectionsInTheirOrderWhateverOrderTheirEventsArriveIn) {
  const ev::ConnectFailure retried{.reason = {503}};
  const ev::ConnectFailure refused{.reason = {409}};
  const ev::PairError failed{.cause = Error("the confirmation could not be sent")};
  const std::vector<Case> cases = {
      {"a login links", {Dial(), Of(1, ev::Connected{})}, State::kLinked, true},
      {"a drop of a linked device dials again",
       {Dial(), Of(1, ev::Connected{}), Of(1, ev::Disconnected{})},
       State::kDialling,
       true},
      {"a login whose connection was lost before it was told",
       {Dial(), Of(1, ev::Disconnected{}), Of(1, ev::Connected{})},
       State::kDialling,
       false},
      {"an older drop told after a newer login",
       {Dial(), Of(1, ev::Connected{}), Of(2, ev::Connected{}), Of(1, ev::Disconnected{})},
       State::kLinked,
       false},
      {"an older login told after a newer drop",
       {Dial(), Of(2, ev::Disconnected{}), Of(1, ev::Connected{})},
       State::kDialling,
       false},
      {"the login of the next connection after a drop",
       {Dial(), Of(1, ev::Connected{}), Of(1, ev::Disconnected{}), Of(2, ev::Connected{})},
       State::kLinked,
       true},
      {"a silent service",
       {Dial(), Of(1, ev::Connected{}), Of(1, ev::KeepAliveTimeout{})},
       State::kSilent,
       true},
      {"a service that answers again",
       {Dial(), Of(1, ev::Connected{}), Of(1, ev::KeepAliveTimeout{}),
        Of(1, ev::KeepAliveRestored{})},
       State::kLinked,
       true},
      {"a silence of a connection that never logged in",
       {Dial(), Of(1, ev::Connected{}), Of(2, ev::KeepAliveTimeout{})},
       State::kLinked,
       false},
      {"a silence before the login it comes from",
       {Dial(), Of(1, ev::KeepAliveTimeout{}), Of(1, ev::Connected{})},
       State::kSilent,
       true},
      {"a silence before the login that ended before it",
       {Dial(), Of(1, ev::KeepAliveTimeout{}), Of(1, ev::KeepAliveRestored{}),
        Of(1, ev::Connected{})},
       State::kLinked,
       true},
      {"a silence before the login of another connection",
       {Dial(), Of(1, ev::KeepAliveTimeout{}), Of(1, ev::Disconnected{}), Of(2, ev::Connected{})},
       State::kLinked,
       true},
      {"the answer of an ended connection",
       {Dial(), Of(1, ev::Connected{}), Of(1, ev::KeepAliveTimeout{}), Of(1, ev::Disconnected{}),
        Of(1, ev::KeepAliveRestored{})},
       State::kDialling,
       false},
      {"a refusal the client retries", {Dial(), Of(1, retried)}, State::kDialling, true},
      {"a refusal for good", {Dial(), Of(1, refused)}, State::kDown, true},
      {"a replaced session",
       {Dial(), Of(1, ev::Connected{}), Of(1, ev::StreamReplaced{})},
       State::kDown,
       true},
      {"a logout told by any connection",
       {Dial(), Of(2, ev::Connected{}), Of(1, ev::LoggedOut{})},
       State::kDown,
       true},
      {"an event that says nothing of the link",
       {Dial(), Of(1, ev::OfflineSyncCompleted{})},
       State::kDialling,
       false},
      {"what a disconnected channel's connections still tell",
       {Dial(), Of(1, ev::Connected{}), Stop(1), Of(1, ev::Connected{})},
       State::kDown,
       false},
      {"a pairing whose connection is lost",
       {Pair(0), Of(1, ev::Disconnected{}, false)},
       State::kDown,
       true},
      {"a pairing whose phone scanned when its connection was lost",
       {Pair(0), Of(1, ev::Disconnected{}, true)},
       State::kDialling,
       true},
      {"a new pairing and the end of the one before",
       {Pair(0), Pair(1), Of(1, ev::Disconnected{}, false)},
       State::kPairing,
       false},
      {"a scanned pairing undone once its connection was lost",
       {Pair(0), Of(1, ev::Disconnected{}, true), Of(1, failed, false)},
       State::kDown,
       true},
      {"the failure of a pairing after a new one began",
       {Pair(0), Pair(1), Of(1, failed, false)},
       State::kPairing,
       false},
      {"a scanned pairing logs in as its device",
       {Pair(0), Of(2, ev::Connected{})},
       State::kLinked,
       true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Link link;
    bool counted = false;
    for (const Step& step : test.steps) {
      switch (step.kind) {
        case Step::kPair:
          link.Pair(step.connection);
          break;
        case Step::kDial:
          EXPECT_TRUE(link.Dial());
          break;
        case Step::kStop:
          link.Stop(step.connection);
          break;
        case Step::kEvent:
          counted = link.Take(step.event, step.connection, step.paired);
          break;
      }
    }
    EXPECT_EQ(link.state(), test.state);
    EXPECT_EQ(counted, test.counted);
  }
}

TEST(LinkTest, SaysConnectedOnlyWhenLinkedAndDialsOnlyFromDown) {
  Link link;
  EXPECT_EQ(link.Status(), ConnectionStatus::kDisconnected);
  EXPECT_TRUE(link.Dial());
  EXPECT_EQ(link.Status(), ConnectionStatus::kConnecting);
  EXPECT_FALSE(link.Dial()) << "a second connect beside the first";
  EXPECT_TRUE(link.Take(ev::Connected{}, 1, true));
  EXPECT_EQ(link.Status(), ConnectionStatus::kConnected);
  EXPECT_FALSE(link.Dial());
  EXPECT_TRUE(link.Take(ev::KeepAliveTimeout{}, 1, true));
  EXPECT_EQ(link.Status(), ConnectionStatus::kConnecting);
  link.Pair(1);
  EXPECT_EQ(link.Status(), ConnectionStatus::kConnecting);
  link.Stop(2);
  EXPECT_EQ(link.Status(), ConnectionStatus::kDisconnected);
}

}  // namespace
}  // namespace ostrel::gateway::whatsapp
