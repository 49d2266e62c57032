#include "tamsel/pairing/qr_channel.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/support/assertions.h"
#include "testing/support/log_capture.h"
#include "testing/support/must.h"

namespace ostrel::tamsel {
namespace {

using ostrel::test::Must;

class QRChannelTest : public ::testing::Test {
 protected:
  std::unique_ptr<QRChannel> Open(QRTimings timings = {.first = 60ms, .later = 20ms}) {
    return std::make_unique<QRChannel>(
        caller_.context(), log_.logger(),
        [this](bool disconnect) {
          ++ends_;
          disconnected_ = disconnect;
        },
        timings);
  }

  // Everything until the channel ends, as "event" or "code:timeout" texts.
  std::vector<std::string> ReadAll(QRChannel& channel) {
    std::vector<std::string> seen;
    while (const std::optional<QRChannelItem> item = Must(channel.Next(reading_.context()))) {
      seen.push_back(item->event == "code"
                         ? fmt::format("{}:{}", item->code, FormatDuration(item->timeout))
                         : item->event);
    }
    return seen;
  }

  static std::vector<std::string> Codes(int count, std::string_view prefix = "c") {
    std::vector<std::string> codes;
    for (int i = 1; i <= count; ++i) codes.push_back(fmt::format("{}{}", prefix, i));
    return codes;
  }

  CancelScope caller_;
  // Every read ends within a minute even if a test goes wrong.
  CancelScope reading_{Context().WithTimeout(60s)};
  ostrel::test::LogCapture log_;
  std::atomic<int> ends_ = 0;
  std::atomic<bool> disconnected_ = false;
};

TEST_F(QRChannelTest, SixCodesThenTimeoutAndDisconnect) {
  auto channel = Open();
  channel->OnCodes(Codes(6, "secret-"));
  EXPECT_EQ(ReadAll(*channel), (std::vector<std::string>{
                                   "secret-1:60ms", "secret-2:20ms", "secret-3:20ms",
                                   "secret-4:20ms", "secret-5:20ms", "secret-6:20ms", "timeout"}));
  channel.reset();  // The emitter ends the pairing after it closed the channel: wait for it.
  EXPECT_EQ(ends_, 1);
  EXPECT_TRUE(disconnected_);
  EXPECT_FALSE(log_.Contains("secret-")) << "codes hold a secret";
  EXPECT_EQ(log_.Count("Ran out of QR codes, closing channel with status timeout and "
                       "disconnecting client"),
            1);
}

TEST_F(QRChannelTest, OtherBatchesAreAllShort) {
  auto channel = Open();
  channel->OnCodes(Codes(2));
  EXPECT_EQ(ReadAll(*channel), (std::vector<std::string>{"c1:20ms", "c2:20ms", "timeout"}));
}

TEST_F(QRChannelTest, AnOutcomeStopsTheCodesAndClosesOnce) {
  auto channel = Open({.first = 1h, .later = 1h});
  EXPECT_FALSE(channel->DropIfClosed("QR"));
  channel->OnCodes(Codes(6));
  ASSERT_EQ(Must(channel->Next(reading_.context()))->code, "c1");
  channel->OnScannedWithoutMultidevice();
  channel->Finish(QRChannelSuccess());
  channel->Finish(QRChannelError(Error("too late")));
  channel->OnCodes(Codes(6, "late"));
  EXPECT_EQ(ReadAll(*channel),
            (std::vector<std::string>{"err-scanned-without-multidevice", "success"}));
  EXPECT_EQ(ends_, 1);
  EXPECT_FALSE(disconnected_);
  EXPECT_TRUE(channel->DropIfClosed("PairError"));
  EXPECT_TRUE(log_.Contains("Dropping event of type PairError, channel is closed"));
}

TEST_F(QRChannelTest, ANewBatchReplacesTheOneShown) {
  auto channel = Open({.first = 1h, .later = 5ms});
  channel->OnCodes(Codes(6, "a"));
  ASSERT_EQ(Must(channel->Next(reading_.context()))->code, "a1");
  channel->OnCodes(Codes(2, "b"));
  EXPECT_EQ(ReadAll(*channel), (std::vector<std::string>{"b1:5ms", "b2:5ms", "timeout"}));
  channel.reset();
  EXPECT_EQ(ends_, 1);
}

TEST_F(QRChannelTest, TheCallerLeavingEndsThePairing) {
  auto channel = Open({.first = 1h, .later = 1h});
  channel->OnCodes(Codes(6));
  ASSERT_EQ(Must(channel->Next(reading_.context()))->code, "c1");
  caller_.Cancel();
  EXPECT_TRUE(ReadAll(*channel).empty());
  channel.reset();  // Joins the emitter, which ends the pairing after it closed the channel.
  EXPECT_EQ(ends_, 1);
  EXPECT_TRUE(disconnected_);
}

TEST_F(QRChannelTest, AReaderThatDoesNotKeepUpEndsThePairing) {
  auto channel = Open({.first = 1ms, .later = 1ms});
  channel->OnCodes(Codes(20));
  // Nobody reads: the ninth code finds no room.
  while (!channel->closed()) std::this_thread::yield();
  EXPECT_EQ(ReadAll(*channel).size(), QRChannel::kCapacity);
  channel.reset();
  EXPECT_EQ(ends_, 1);
  EXPECT_TRUE(disconnected_);
}

}  // namespace
}  // namespace ostrel::tamsel
