/*
 * Exercises frame cutting and the frame socket's life against a WebSocket server on the loopback
 * interface. One test feeds the reassembler directly; the others use a fixture whose server passes
 * accepted connections through a queue, so that a test can read raw messages or send bytes split
 * where it likes. Disconnect callbacks run in the fixture's task group and report back through
 * one-shot values or counters. Waits for the server and for reports are bounded by kPatience, so a
 * lost event fails a test instead of hanging it.
 */
#include "tamsel/socket/frame_socket.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/sync.h"
#include "testing/sandbox/websocket_server.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/must.h"

namespace ostrel::tamsel {
namespace {

TEST(FrameReassemblerTest, FramesArriveExactHoweverSplit) {
  const Bytes one = EncodeFrame(ToBytes("hello"));
  // 300 is 0x00012C, so this prefix has two non-zero bytes and a wrong byte order would show.
  const Bytes two = EncodeFrame(Bytes(300, 7));
  // Without a payload the frame is just its three prefix bytes, and it must still be delivered.
  const Bytes empty = EncodeFrame({});
  const Bytes stream = Concat({one, two, empty});
  const struct {
    std::string_view name;
    std::vector<std::size_t> cuts;  // where the stream is split into messages
  } cases[] = {
      {"all in one message", {}},
      {"prefix split after two bytes", {2, 3}},
      {"payload split after its prefix", {3, 5, 100}},
      {"byte by byte", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> cuts = c.cuts;
    // Filled in here because it depends on the stream's length: 8 + 303 + 3 = 314 bytes, so cuts 1
    // to 313 and then the end.
    if (c.name == "byte by byte") {
      for (std::size_t i = 1; i < stream.size(); ++i) cuts.push_back(i);
    }
    FrameReassembler reassembler;
    std::vector<Bytes> frames;
    std::size_t start = 0;
    cuts.push_back(stream.size());
    for (const std::size_t cut : cuts) {
      // Feeds the bytes from start up to cut. With cuts 3, 5 and 100 the pieces are the first
      // prefix, two payload bytes, the rest of "hello" with the start of the second frame, and the
      // remainder.
      ASSERT_OK(reassembler.Feed(ByteView(stream).subspan(start, cut - start), [&](Bytes frame) {
        frames.push_back(std::move(frame));
        return Result<void>();
      }));
      start = cut;
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], ToBytes("hello"));
    EXPECT_EQ(frames[1], Bytes(300, 7));
    EXPECT_TRUE(frames[2].empty());
  }
}

// A server that keeps what it receives and can send raw messages.
class FrameSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The status is looked up through refuse_ when the server asks, so a test can still set it
    // after SetUp; 0 lets the upgrade through.
    server_ = test::Must(sandbox::WebSocketServer::Listen(
        [this](const std::string&) { return refuse_.load(); },
        [this](std::shared_ptr<sandbox::ServerConnection> connection) {
          connections_.TryPush(std::move(connection));
        }));
  }

  std::shared_ptr<FrameSocket> NewSocket() {
    WebSocketOptions options;
    options.url = fmt::format("ws://127.0.0.1:{}/ws/chat", server_->port());
    options.headers = {{"Origin", "https://example.test"}};
    return FrameSocket::New({}, tasks_, options);
  }

  // Takes one connection off the queue, so call it once for a Connect and keep the result.
  std::shared_ptr<sandbox::ServerConnection> Server() {
    return test::Must(connections_.Pop(Context().WithTimeout(test::kPatience)));
  }

  TaskGroup tasks_;
  std::atomic<int> refuse_{0};
  Queue<std::shared_ptr<sandbox::ServerConnection>> connections_;
  // Declared last and so destroyed first: its callbacks use refuse_ and connections_, which must
  // outlive it.
  std::unique_ptr<sandbox::WebSocketServer> server_;
};

TEST_F(FrameSocketTest, FirstFrameCarriesTheHeaderAndFramesComeBackSplit) {
  auto socket = NewSocket();
  ASSERT_OK(socket->Connect({}));
  // The refused second Connect must leave the first connection usable, as the sends below show.
  EXPECT_TRUE(test::FailsWith(socket->Connect({}), kErrSocketAlreadyOpen));
  auto server = Server();
  ASSERT_OK(socket->SendFrame({}, ToBytes("abc")));
  ASSERT_OK(socket->SendFrame({}, ToBytes("de")));
  const Context ctx = Context().WithTimeout(test::kPatience);
  EXPECT_EQ(test::Must(server->Read(ctx)), Concat({kWAConnHeader, EncodeFrame(ToBytes("abc"))}));
  EXPECT_EQ(test::Must(server->Read(ctx)), EncodeFrame(ToBytes("de")));

  // Two frames of 6 bytes. The first message ends inside the first prefix, the second (bytes 2 to
  // 8) completes "one" and holds the whole prefix of "two", and the third is payload alone.
  const Bytes stream = Concat({EncodeFrame(ToBytes("one")), EncodeFrame(ToBytes("two"))});
  server->Send(Bytes(stream.begin(), stream.begin() + 2));
  server->Send(Bytes(stream.begin() + 2, stream.begin() + 9));
  server->Send(Bytes(stream.begin() + 9, stream.end()));
  EXPECT_EQ(test::Must(socket->NextFrame(ctx)), ToBytes("one"));
  EXPECT_EQ(test::Must(socket->NextFrame(ctx)), ToBytes("two"));
}

TEST_F(FrameSocketTest, FrameSizeLimit) {
  auto socket = NewSocket();
  ASSERT_OK(socket->Connect({}));
  auto server = Server();
  // A 3-byte length reaches 16777215 at most, so 1 << 24 is the first size that cannot be written.
  const Result<void> too_large = socket->SendFrame({}, Bytes(kFrameMaxSize, 1));
  EXPECT_TRUE(test::FailsWith(too_large, kErrFrameTooLarge));
  EXPECT_EQ(test::ErrorText(too_large), "frame too large (got 16777216 bytes, max 16777216 bytes)");
  ASSERT_OK(socket->SendFrame({}, Bytes(kFrameMaxSize - 1, 1)));
  // The 4 header bytes are still there: the send refused above did not use up the connection's
  // header.
  EXPECT_EQ(test::Must(server->Read(Context().WithTimeout(test::kPatience))).size(),
            4 + 3 + kFrameMaxSize - 1);
}

TEST_F(FrameSocketTest, RefusedUpgradeCarriesItsStatus) {
  refuse_ = 503;
  auto socket = NewSocket();
  const Result<void> connected = socket->Connect({});
  ASSERT_TRUE(test::FailsWith(connected, kErrDialFailed));
  const auto* refused = connected.error().As<UpgradeRefused>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->status, 503);
  EXPECT_TRUE(test::FailsWith(socket->SendFrame({}, ToBytes("x")), kErrSocketClosed));
}

TEST_F(FrameSocketTest, DialWithoutListenerFails) {
  WebSocketOptions options;
  // The port is read before the server goes away, so the dial aims at an address that has just
  // lost its listener.
  const std::uint16_t port = server_->port();
  server_.reset();
  options.url = fmt::format("ws://127.0.0.1:{}/ws/chat", port);
  auto socket = FrameSocket::New({}, tasks_, options);
  const Result<void> connected = socket->Connect({});
  EXPECT_TRUE(test::FailsWith(connected, kErrDialFailed));
  EXPECT_EQ(connected.error().As<UpgradeRefused>(), nullptr);
}

TEST_F(FrameSocketTest, DisconnectReportsWhoEndedIt) {
  for (const bool remote : {true, false}) {
    SCOPED_TRACE(remote);
    auto socket = NewSocket();
    OneShot<bool> reported;
    socket->SetOnDisconnect([&](const Context&, bool was_remote) { reported.Set(was_remote); });
    ASSERT_OK(socket->Connect({}));
    auto server = Server();
    if (remote) {
      server->Close(0);
    } else {
      socket->Close(1000);
    }
    EXPECT_EQ(test::Must(reported.Wait(Context().WithTimeout(test::kPatience))), remote);
    EXPECT_TRUE(test::Eventually([&] { return !socket->IsConnected(); }));
    // The context has no time limit here, so a closed socket must fail the call by itself rather
    // than block.
    EXPECT_FALSE(socket->NextFrame({}));
  }
}

// The owner may still be setting up when the service hangs up: the end is reported once the
// callback is there, and only once.
TEST_F(FrameSocketTest, ACloseBeforeTheCallbackIsSetIsReportedWhenItIs) {
  for (const bool remote : {true, false}) {
    SCOPED_TRACE(remote);
    auto socket = NewSocket();
    ASSERT_OK(socket->Connect({}));
    if (remote) {
      Server()->Close(0);
      // Waits until the remote end has been noticed, so that the callback below is certainly set
      // after the close.
      ASSERT_TRUE(test::Eventually([&] { return !socket->IsConnected(); }));
    } else {
      socket->Close(1000);
    }
    std::atomic<int> calls{0};
    OneShot<bool> reported;
    socket->SetOnDisconnect([&](const Context&, bool was_remote) {
      ++calls;
      reported.Set(was_remote);
    });
    EXPECT_EQ(test::Must(reported.Wait(Context().WithTimeout(test::kPatience))), remote);
    // The end has been reported by now, so neither a new callback nor another Close may raise the
    // count.
    socket->SetOnDisconnect([&](const Context&, bool) { ++calls; });
    socket->Close(1000);
    // Joined before the count is read, so that a callback started by mistake would be counted.
    tasks_.Join();
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST_F(FrameSocketTest, CloseOfNeverConnectedSocketDoesNothing) {
  auto socket = NewSocket();
  bool called = false;
  socket->SetOnDisconnect([&](const Context&, bool) { called = true; });
  socket->Close(1000);
  tasks_.Join();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace ostrel::tamsel
