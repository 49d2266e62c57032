#include "gateway/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/sync.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/raw_http.h"

namespace ostrel::gateway {
namespace {

using test::RawConnection;
using test::RawResponse;
using ::testing::HasSubstr;

// Answers with the method, the path, the query and the body it was given.
void Echo(Request& request, ResponseWriter& writer) {
  writer.headers().Set("Content-Type", "text/plain");
  const Result<void> read = request.ReadBody();
  writer.WriteHeader(read ? 200 : 400);
  (void)writer.Write(
      fmt::format("{} {} {} [{}]", request.method, request.path, request.raw_query, request.body));
}

class ServerTest : public ::testing::Test {
 protected:
  void Serve(Handler handler, HttpServerOptions options = {}) {
    server_ = std::make_unique<HttpServer>(std::move(handler), options);
    ASSERT_OK(server_->Start());
  }
  std::uint16_t port() const { return server_->port(); }
  RawConnection Connect() const { return *RawConnection::Open(port()); }

  std::unique_ptr<HttpServer> server_;
};

TEST_F(ServerTest, KeepsTheConnectionAcrossRequestsAndReadsEveryKindOfBody) {
  Serve(Echo);
  RawConnection connection = Connect();
  ASSERT_OK(connection.Send("GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_OK_AND_ASSIGN(RawResponse first, connection.ReadResponse());
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "GET /a x=1 []");

  ASSERT_OK(connection.Send(
      "DELETE /b HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n{\"id\":\"42\"}"));
  ASSERT_OK_AND_ASSIGN(RawResponse with_length, connection.ReadResponse());
  EXPECT_EQ(with_length.body, "DELETE /b  [{\"id\":\"42\"}]");

  ASSERT_OK(
      connection.Send("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"));
  ASSERT_OK_AND_ASSIGN(RawResponse chunked, connection.ReadResponse());
  EXPECT_EQ(chunked.body, "POST /c  [abcdefg]");
}

TEST_F(ServerTest, AnswersExpectContinueBeforeTheBodyIsSent) {
  Serve(Echo);
  RawConnection connection = Connect();
  ASSERT_OK(connection.Send(
      "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_OK_AND_ASSIGN(RawResponse interim, connection.ReadHead());
  EXPECT_EQ(interim.status, 100);
  ASSERT_OK(connection.Send("hello"));
  ASSERT_OK_AND_ASSIGN(RawResponse final, connection.ReadResponse());
  EXPECT_EQ(final.body, "POST /upload  [hello]");
}

TEST_F(ServerTest, DropsAnOversizedBodyAndClosesAfterTheAnswer) {
  Serve(Echo, {.max_body_bytes = 8});
  for (const std::string_view framing :
       {"Content-Length: 20\r\n\r\n01234567890123456789",
        "Transfer-Encoding: chunked\r\n\r\n14\r\n01234567890123456789\r\n0\r\n\r\n"}) {
    RawConnection connection = Connect();
    ASSERT_OK(connection.Send(fmt::format("POST /big HTTP/1.1\r\nHost: h\r\n{}", framing)));
    ASSERT_OK_AND_ASSIGN(RawResponse response, connection.ReadResponse());
    EXPECT_EQ(response.status, 400) << framing;
    EXPECT_EQ(response.body, "POST /big  []");
    EXPECT_TRUE(connection.Closed());
  }
}

// A chunked body that grows past the limit gives back the room it took before its connection
// lingers after the refusal, so that a body that needs that room is not kept waiting meanwhile.
TEST_F(ServerTest, AChunkedBodyPastTheLimitHoldsNoRoomWhileItsConnectionLingers) {
  Serve(Echo, {.max_body_bytes = 100,
               .max_held_body_bytes = 100,
               .unheld_body_bytes = 0,
               .body_room_wait = 1s});
  RawConnection oversized = Connect();
  ASSERT_OK(oversized.Send(
      fmt::format("POST /big HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3c\r\n{}\r\n",
                  std::string(60, 'a'))));
  std::this_thread::sleep_for(100ms);  // Read, and room taken for it.
  ASSERT_OK(oversized.Send(fmt::format("3c\r\n{}\r\n", std::string(60, 'b'))));
  ASSERT_OK_AND_ASSIGN(RawResponse refused, oversized.ReadResponse());
  EXPECT_EQ(refused.status, 400);
  // Its client neither sends more nor closes, so the connection lingers for a while.
  ASSERT_OK_AND_ASSIGN(
      RawResponse served,
      test::Exchange(port(), fmt::format("POST /fits HTTP/1.1\r\nHost: h\r\nContent-Length: "
                                         "80\r\n\r\n{}",
                                         std::string(80, 'c'))));
  EXPECT_EQ(served.status, 200);
  EXPECT_TRUE(oversized.Closed(5s));
}

// Bodies beyond what may be held at once wait, unread and unanswered, until a request ends; a
// request whose body fits beside those held, or that has none, passes meanwhile. A stop ends the
// wait without an answer.
TEST_F(ServerTest, ABodyBeyondWhatMayBeHeldWaitsWhileOthersPass) {
  OneShot<bool> release;
  OneShot<bool> release_again;
  std::atomic<int> entered = 0;
  Serve(
      [&](Request& request, ResponseWriter& writer) {
        ++entered;
        (void)request.ReadBody();
        if (request.path == "/hold") (void)release.Wait(request.context);
        if (request.path == "/hold-again") (void)release_again.Wait(request.context);
        Echo(request, writer);
      },
      {.max_body_bytes = 100, .max_held_body_bytes = 100, .unheld_body_bytes = 0});
  const auto post = [](std::string_view path, std::size_t size, bool expect = false) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n{}\r\n{}", path, size,
                       expect ? "Expect: 100-continue\r\n" : "", std::string(size, 'b'));
  };
  RawConnection holder = Connect();
  ASSERT_OK(holder.Send(post("/hold", 80)));
  ASSERT_TRUE(test::Eventually([&] { return entered.load() == 1; }));

  // Its head only: the client waits for the server's leave to send the body.
  RawConnection waiting = Connect();
  const std::string waiting_request = post("/waits", 80, true);
  const std::size_t head_end = waiting_request.find("\r\n\r\n") + 4;
  ASSERT_OK(waiting.Send(waiting_request.substr(0, head_end)));

  for (const std::string& passes :
       {post("/small", 20), std::string("GET /none HTTP/1.1\r\n\r\n")}) {
    RawConnection connection = Connect();
    ASSERT_OK(connection.Send(passes));
    ASSERT_OK_AND_ASSIGN(RawResponse answer, connection.ReadResponse());
    EXPECT_EQ(answer.status, 200) << passes;
  }
  EXPECT_FALSE(waiting.ReadHead(200ms).has_value());
  EXPECT_EQ(entered.load(), 4);

  release.Set(true);
  ASSERT_OK_AND_ASSIGN(RawResponse held, holder.ReadResponse());
  EXPECT_EQ(held.status, 200);
  ASSERT_OK_AND_ASSIGN(RawResponse interim, waiting.ReadHead());
  EXPECT_EQ(interim.status, 100);
  ASSERT_OK(waiting.Send(waiting_request.substr(head_end)));
  ASSERT_OK_AND_ASSIGN(RawResponse served, waiting.ReadResponse());
  EXPECT_EQ(served.body, fmt::format("POST /waits  [{}]", std::string(80, 'b')));

  // Held again, and another waits behind it: the stop closes the waiting one unbegun, and lets
  // the one in progress finish.
  RawConnection again = Connect();
  ASSERT_OK(again.Send(post("/hold-again", 80)));
  ASSERT_TRUE(test::Eventually([&] { return entered.load() == 5; }));
  RawConnection behind = Connect();
  ASSERT_OK(behind.Send(post("/behind", 80)));
  ASSERT_TRUE(test::Eventually([&] { return entered.load() == 6; }));
  Result<void> stopped;
  std::thread stopper([&] { stopped = server_->Stop(Context().WithTimeout(10s)); });
  EXPECT_TRUE(behind.Closed());
  release_again.Set(true);
  stopper.join();
  EXPECT_OK(stopped);
  ASSERT_OK_AND_ASSIGN(RawResponse finished, again.ReadResponse());
  EXPECT_EQ(finished.status, 200);
  EXPECT_EQ(entered.load(), 6);
}

TEST_F(ServerTest, StreamsWhatIsFlushedWhileTheHandlerRuns) {
  OneShot<bool> may_end;
  Serve([&](Request& request, ResponseWriter& writer) {
    writer.headers().Set("Content-Type", "text/event-stream");
    (void)writer.Write(": connected\n\n");
    (void)writer.Flush();
    (void)may_end.Wait(request.context);
    (void)writer.Write("data: last\n\n");
  });
  RawConnection connection = Connect();
  ASSERT_OK(connection.Send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_OK_AND_ASSIGN(RawResponse head, connection.ReadHead());
  EXPECT_EQ(head.Header("Transfer-Encoding"), "chunked");
  ASSERT_OK(connection.ReadUntil(": connected\n\n"));
  may_end.Set(true);
  ASSERT_OK_AND_ASSIGN(std::string rest, connection.ReadUntil("0\r\n\r\n"));
  EXPECT_THAT(rest, HasSubstr("data: last\n\n"));
}

TEST_F(ServerTest, AClientThatGoesAwayEndsItsRequestsContext) {
  std::atomic<bool> started = false;
  std::atomic<bool> ended = false;
  Serve([&](Request& request, ResponseWriter&) {
    started = true;
    ended = !request.context.Sleep(24h);
  });
  RawConnection connection = Connect();
  ASSERT_OK(connection.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(test::Eventually([&] { return started.load(); }));
  connection.Close();
  EXPECT_TRUE(test::Eventually([&] { return ended.load(); }));
}

TEST_F(ServerTest, BrokenRequestsGetFourHundredAndTheServerGoesOn) {
  Serve(Echo, {.max_header_bytes = 1024});
  for (const std::string_view broken :
       {"NOT HTTP AT ALL\r\n\r\n", "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}) {
    ASSERT_OK_AND_ASSIGN(RawResponse response, test::Exchange(port(), broken));
    EXPECT_EQ(response.status, 400) << broken;
  }
  ASSERT_OK_AND_ASSIGN(
      RawResponse huge,
      test::Exchange(port(), fmt::format("GET / HTTP/1.1\r\nHost: h\r\nX-Big: {}\r\n\r\n",
                                         std::string(4096, 'a'))));
  EXPECT_EQ(huge.status, 431);
  ASSERT_OK_AND_ASSIGN(RawResponse fine,
                       test::Exchange(port(), "GET /ok HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(fine.status, 200);
}

TEST_F(ServerTest, AThrowingHandlerCostsOnlyItsOwnConnection) {
  Serve([](Request& request, ResponseWriter& writer) {
    if (request.path == "/throw") throw std::runtime_error("boom");
    writer.WriteHeader(204);
  });
  RawConnection connection = Connect();
  ASSERT_OK(connection.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(connection.Closed());
  ASSERT_OK_AND_ASSIGN(RawResponse after,
                       test::Exchange(port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(after.status, 204);
  EXPECT_FALSE(after.HasHeader("Content-Length"));
}

// What a stop does to each kind of connection: an idle one closes at once, a request in progress
// finishes and its answer closes the connection, a stream ends, and a stream whose client takes
// nothing is cut after the grace. Nothing new is accepted meanwhile.
TEST_F(ServerTest, StopLetsRequestsInProgressFinishAndEndsStreams) {
  std::atomic<int> waiting = 0;
  constexpr Duration kWork = 400ms;
  Serve(
      [&](Request& request, ResponseWriter& writer) {
        if (request.path == "/a") return;
        if (request.path == "/flood") {
          // Writes until the client's buffers are full and every write stalls.
          const std::string block(64 << 10, 'x');
          (void)writer.Flush();
          ++waiting;
          while (writer.Write(block) && writer.Flush()) {
          }
          return;
        }
        if (request.path == "/stream") {
          (void)writer.Write(": connected\n\n");
          (void)writer.Flush();
          ++waiting;
          (void)request.context.Sleep(24h);
          return;
        }
        ++waiting;
        std::this_thread::sleep_for(kWork);  // work that does not look at the context
        (void)writer.Write(request.context.Done() ? "cancelled" : "done");
      },
      {.write_stall_limit = 24h, .cancel_grace = 100ms});
  RawConnection idle = Connect();
  RawConnection working = Connect();
  RawConnection stream = Connect();
  RawConnection stalled = Connect();
  ASSERT_OK(idle.Send("GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_OK_AND_ASSIGN(RawResponse first, idle.ReadResponse());
  ASSERT_OK(stream.Send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_OK(stalled.Send("GET /flood HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_OK(working.Send("GET /work HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(test::Eventually([&] { return waiting.load() == 3; }));

  const Stopwatch watch;
  EXPECT_OK(server_->Stop(Context().WithTimeout(10s)));
  EXPECT_GE(watch.Elapsed(), kWork / 2);
  EXPECT_LT(watch.Elapsed(), 5s);
  ASSERT_OK_AND_ASSIGN(RawResponse worked, working.ReadResponse());
  EXPECT_EQ(worked.status, 200);
  EXPECT_EQ(worked.body, "done");
  EXPECT_EQ(worked.Header("Connection"), "close");
  EXPECT_TRUE(working.Closed());
  EXPECT_TRUE(idle.Closed());
  ASSERT_OK_AND_ASSIGN(std::string streamed, stream.ReadUntil(": connected"));
  EXPECT_TRUE(stream.Closed());
  EXPECT_TRUE(stalled.Closed());
  EXPECT_FALSE(RawConnection::Open(port()));
}

// A request that outlasts the stop's deadline is cancelled and cut, and the stop says so.
TEST_F(ServerTest, StopCancelsWhatOutlastsItsDeadline) {
  std::atomic<bool> waiting = false;
  std::atomic<bool> cancelled = false;
  Serve(
      [&](Request& request, ResponseWriter&) {
        waiting = true;
        cancelled = !request.context.Sleep(24h);
      },
      {.cancel_grace = 100ms});
  RawConnection waiter = Connect();
  ASSERT_OK(waiter.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(test::Eventually([&] { return waiting.load(); }));

  const Stopwatch watch;
  const Result<void> stopped = server_->Stop(Context().WithTimeout(300ms));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(kErrDeadlineExceeded)) << stopped.error().text();
  EXPECT_GE(watch.Elapsed(), 300ms);
  EXPECT_LT(watch.Elapsed(), 3s);
  EXPECT_TRUE(cancelled.load());
  EXPECT_TRUE(waiter.Closed());
}

// A connection that does nothing holds a thread: it is closed once it has been silent, or slow
// with its head, for longer than it may be; one that keeps asking stays.
TEST_F(ServerTest, ClosesConnectionsThatSendNoRequestInTime) {
  Serve(Echo, {.header_timeout = 300ms, .keep_alive = 1s});
  RawConnection silent = Connect();
  RawConnection half_head = Connect();
  RawConnection answered = Connect();
  RawConnection slow_head = Connect();
  RawConnection asking = Connect();
  ASSERT_OK(half_head.Send("GET / HTTP/1.1\r\nHost: h\r\n"));
  ASSERT_OK(answered.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_OK(answered.ReadResponse());
  const Stopwatch watch;

  // Within the keep-alive period, a head begun after an answer must still be whole in time.
  std::this_thread::sleep_for(100ms);
  ASSERT_OK(asking.Send("GET /0 HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_OK(asking.ReadResponse());
  ASSERT_OK(slow_head.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_OK(slow_head.ReadResponse());
  ASSERT_OK(slow_head.Send("GET /slow HTTP/1.1\r\n"));

  EXPECT_TRUE(silent.Closed(5s));
  ASSERT_OK_AND_ASSIGN(RawResponse timed_out, half_head.ReadResponse(5s));
  EXPECT_EQ(timed_out.status, 408);
  EXPECT_TRUE(half_head.Closed(5s));
  ASSERT_OK_AND_ASSIGN(RawResponse slow, slow_head.ReadResponse(5s));
  EXPECT_EQ(slow.status, 408);
  EXPECT_GE(watch.Elapsed(), 300ms);

  // Requests a third of a keep-alive period apart keep a connection for many periods.
  for (int i = 1; i <= 6; ++i) {
    std::this_thread::sleep_for(300ms);
    ASSERT_OK(asking.Send(fmt::format("GET /{} HTTP/1.1\r\nHost: h\r\n\r\n", i)));
    ASSERT_OK_AND_ASSIGN(RawResponse response, asking.ReadResponse(5s));
    EXPECT_EQ(response.body, fmt::format("GET /{}  []", i));
  }
  EXPECT_TRUE(answered.Closed(5s));
  EXPECT_TRUE(asking.Closed(5s));
}

// What the time-outs must never cut: a stream, and a body sent at a sane rate for many times the
// slack. A body that falls behind the least rate is answered 408.
TEST_F(ServerTest, StreamsAndBodiesAtASaneRateOutlastTheTimeouts) {
  std::atomic<bool> stream_may_end = false;
  Serve(
      [&](Request& request, ResponseWriter& writer) {
        if (request.path != "/events") {
          const Result<void> read = request.ReadBody();
          if (!read) return writer.WriteHeader(400);
          (void)writer.Write(fmt::format("{} bytes", request.body.size()));
          return;
        }
        while (!stream_may_end && writer.Write("data: tick\n\n") && writer.Flush() &&
               request.context.Sleep(100ms)) {
        }
        (void)writer.Write("data: last\n\n");
      },
      {// Small, so that a chunked body asks for room often as it grows.
       .unheld_body_bytes = 4 << 10,
       .header_timeout = 200ms,
       .keep_alive = 200ms,
       .min_body_rate = 64 << 10,
       .body_slack = 200ms});
  RawConnection stream = Connect();
  ASSERT_OK(stream.Send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_OK(stream.ReadHead());

  // 640 KiB at 256 KiB/s: 2.5 s, more than ten times the slack and every other time-out.
  const auto upload = [&](std::size_t total, std::size_t per_tick,
                          bool chunked) -> Result<RawResponse> {
    TRY_ASSIGN(RawConnection connection, RawConnection::Open(port()));
    TRY(connection.Send(fmt::format(
        "POST /upload HTTP/1.1\r\nHost: h\r\n{}\r\n\r\n",
        chunked ? "Transfer-Encoding: chunked" : fmt::format("Content-Length: {}", total))));
    for (std::size_t sent = 0; sent < total; sent += per_tick) {
      std::this_thread::sleep_for(50ms);
      const std::string piece(std::min(per_tick, total - sent), 'x');
      if (!connection.Send(chunked ? fmt::format("{:x}\r\n{}\r\n", piece.size(), piece) : piece)) {
        break;
      }
    }
    if (chunked) (void)connection.Send("0\r\n\r\n");
    return connection.ReadResponse(5s);
  };
  // One rate for both framings, counted from the body's first byte: a chunked body that asks for
  // room as it grows does not begin its time again each time.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    ASSERT_OK_AND_ASSIGN(RawResponse sane, upload(640 << 10, 12800, chunked));
    EXPECT_EQ(sane.status, 200);
    EXPECT_EQ(sane.body, fmt::format("{} bytes", 640 << 10));
    // 32 KiB/s, half the least rate: the slack runs out after a second or so.
    ASSERT_OK_AND_ASSIGN(RawResponse slow, upload(640 << 10, 1600, chunked));
    EXPECT_EQ(slow.status, 408);
  }

  stream_may_end = true;
  // Still open, seconds after each time-out would have run out.
  EXPECT_OK(stream.ReadUntil("data: last\n\n"));
}

// At the cap, a new connection takes the place of the one that has waited longest for a request;
// connections busy with a request are never the ones to go, and when all are, the new one is
// answered 503.
TEST_F(ServerTest, AtTheCapANewConnectionTakesAnIdleOnesPlace) {
  // Shared with the handler, whose waits the server's stop may end after a failed assertion has
  // left this block.
  struct Held {
    std::atomic<int> waiting = 0;
    OneShot<bool> may_end;
  };
  const auto held = std::make_shared<Held>();
  std::atomic<int>& waiting = held->waiting;
  OneShot<bool>& may_end = held->may_end;
  Serve(
      [held](Request& request, ResponseWriter& writer) {
        if (request.path == "/wait") {
          ++held->waiting;
          (void)held->may_end.Wait(request.context);
        }
        (void)writer.Write("ok");
      },
      {.max_connections = 3, .header_timeout = 24h, .keep_alive = 24h});
  RawConnection busy = Connect();
  ASSERT_OK(busy.Send("POST /wait HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(test::Eventually([&] { return waiting.load() == 1; }));
  // Each has had the tenth of a second that a connection just accepted has to send its head
  // before it may be chosen.
  RawConnection oldest = Connect();
  ASSERT_OK(oldest.Send("GET / HTTP/1.1\r\n"));
  std::this_thread::sleep_for(150ms);
  RawConnection newer = Connect();
  std::this_thread::sleep_for(150ms);

  constexpr std::string_view kHealth = "GET /health HTTP/1.1\r\nHost: h\r\n\r\n";
  RawConnection second = Connect();
  ASSERT_OK(second.Send(kHealth));
  ASSERT_OK_AND_ASSIGN(RawResponse served, second.ReadResponse());
  EXPECT_EQ(served.status, 200);
  EXPECT_TRUE(oldest.Closed(5s));
  // `newer` has waited since it was accepted, `second` only since its answer.
  ASSERT_OK_AND_ASSIGN(served, test::Exchange(port(), kHealth));
  EXPECT_EQ(served.status, 200);
  EXPECT_TRUE(newer.Closed(5s));

  // `second` is busy before `third` comes: the health exchange's connection may still count
  // then, and the idle one chosen to make room for `third` must not be `second`.
  ASSERT_OK(second.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(test::Eventually([&] { return waiting.load() == 2; }));
  RawConnection third = Connect();
  ASSERT_OK(third.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(test::Eventually([&] { return waiting.load() == 3; }));
  ASSERT_OK_AND_ASSIGN(RawResponse full, test::Exchange(port(), kHealth));
  EXPECT_EQ(full.status, 503);
  may_end.Set(true);
  for (RawConnection* each : {&busy, &second, &third}) {
    ASSERT_OK_AND_ASSIGN(RawResponse answered, each->ReadResponse());
    EXPECT_EQ(answered.body, "ok");
  }
}

// A request that waits for room for its body ends unanswered when its client hangs up, and is
// answered 503 when a newer connection at the cap takes its place (as it is at its own deadline);
// a chunked body holds room only for what has come of it.
TEST_F(ServerTest, AWaitForRoomEndsWithItsClientAndForANewerConnection) {
  struct Held {
    OneShot<bool> may_end;
    std::atomic<int> unread = 0;
  };
  const auto held = std::make_shared<Held>();
  Serve(
      [held](Request& request, ResponseWriter& writer) {
        if (!request.ReadBody()) {
          ++held->unread;
          return;
        }
        if (request.path == "/hold") (void)held->may_end.Wait(request.context);
        (void)writer.Write(fmt::format("{} bytes", request.body.size()));
      },
      {.max_body_bytes = 100,
       .max_held_body_bytes = 100,
       .unheld_body_bytes = 0,
       .body_room_wait = 24h,
       .max_connections = 2});
  const auto head = [](std::string_view path, std::size_t size) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", path, size);
  };
  // A chunked body of 30 bytes so far holds 30: 70 more fit beside it, 80 do not.
  RawConnection chunked = Connect();
  ASSERT_OK(
      chunked.Send("POST /hold HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "1e\r\n" +
                   std::string(30, 'c') + "\r\n"));
  std::this_thread::sleep_for(100ms);
  ASSERT_OK_AND_ASSIGN(RawResponse fits,
                       test::Exchange(port(), head("/small", 70) + std::string(70, 'f')));
  EXPECT_EQ(fits.body, "70 bytes");

  RawConnection hangs_up = Connect();
  ASSERT_OK(hangs_up.Send(head("/waits", 80) + "part of it"));
  std::this_thread::sleep_for(100ms);
  hangs_up.Close();
  EXPECT_TRUE(test::Eventually([&] { return held->unread.load() == 1; }));

  RawConnection displaced = Connect();
  ASSERT_OK(displaced.Send(head("/waits", 80)));
  std::this_thread::sleep_for(100ms);
  ASSERT_OK_AND_ASSIGN(RawResponse newer, test::Exchange(port(), head("/none", 0)));
  EXPECT_EQ(newer.status, 200);
  ASSERT_OK_AND_ASSIGN(RawResponse given_up, displaced.ReadResponse(5s));
  EXPECT_EQ(given_up.status, 503);
  EXPECT_TRUE(displaced.Closed(5s));
  held->may_end.Set(true);
  ASSERT_OK(chunked.Send("0\r\n\r\n"));
  ASSERT_OK_AND_ASSIGN(RawResponse finished, chunked.ReadResponse());
  EXPECT_EQ(finished.body, "30 bytes");
}

// A request refused before its body was read is answered without "100 Continue", and a client
// that sends the whole body anyway before it reads gets the answer, not a reset.
TEST_F(ServerTest, ARefusalBeforeTheBodyReachesAClientThatSendsItAll) {
  Serve(
      [](Request&, ResponseWriter& writer) {
        writer.WriteHeader(401);
        (void)writer.Write("refused");
      },
      {.lingering_close = 5s});
  RawConnection asking = Connect();
  ASSERT_OK(asking.Send(
      "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_OK_AND_ASSIGN(RawResponse refused, asking.ReadResponse());
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Header("Connection"), "close");
  EXPECT_TRUE(asking.Closed(10s));

  RawConnection sending = Connect();
  constexpr std::size_t kSize = 64 << 20;
  ASSERT_OK(sending.Send(
      fmt::format("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: {}\r\n\r\n", kSize)));
  const std::string piece(1 << 20, 'x');
  for (std::size_t sent = 0; sent < kSize; sent += piece.size()) ASSERT_OK(sending.Send(piece));
  ASSERT_OK_AND_ASSIGN(RawResponse read_after, sending.ReadResponse());
  EXPECT_EQ(read_after.body, "refused");
}

// A line of the framing that never ends, a chunk's size or a trailer, is refused once it passes
// the bound of a head, and its connection closed: it is not kept, however much of it comes.
TEST_F(ServerTest, AFramingLineThatNeverEndsIsRefusedAtTheBoundOfAHead) {
  Serve(Echo, {.max_header_bytes = 1 << 10});
  for (const std::string_view start : {"", "3\r\nabc\r\n0\r\nX-Trailer: "}) {
    SCOPED_TRACE(start.empty() ? "a chunk's size" : "a trailer");
    RawConnection connection = Connect();
    ASSERT_OK(connection.Send(
        fmt::format("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n{}", start)));
    const std::string endless(64 << 10, start.empty() ? '7' : 'a');
    for (int i = 0; i < 160 && connection.Send(endless); ++i) {
    }
    ASSERT_OK_AND_ASSIGN(RawResponse refused, connection.ReadResponse(5s));
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(connection.Closed(5s));
  }
}

// Sends `piece` every `every` for `span`, whatever comes back meanwhile, as a client that writes
// its whole request before it reads; then reads the answer: its status, or 0 when a send failed
// (the connection was reset, and such a client never reads) or no answer came.
int SendsThenReads(RawConnection& connection, std::string_view piece, Duration every,
                   Duration span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    if (!connection.Send(piece)) return 0;
    std::this_thread::sleep_for(every);
  }
  const Result<RawResponse> answer = connection.ReadResponse(5s);
  return answer ? answer->status : 0;
}

// Every refusal that closes its connection while the client may still be sending (a head or a
// framing line past the bound, a body slower than the least rate, a wait for room given up for a
// newer connection) reaches a client that goes on sending before it reads, rather than a reset.
TEST_F(ServerTest, ARefusalThatClosesReachesAClientStillSending) {
  struct Case {
    std::string_view name;
    std::string_view start;
    std::string piece;
    Duration every;
    int status;
  };
  const Case cases[] = {
      {"a head", "POST /c HTTP/1.1\r\nX-Long: ", std::string(8 << 10, 'a'), 5ms, 431},
      {"a chunk's size", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       std::string(8 << 10, '7'), 5ms, 400},
      {"a slow body", "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n", "x", 50ms,
       408},
  };
  Serve(Echo, {.max_header_bytes = 1 << 10, .min_body_rate = 1 << 20, .body_slack = 300ms});
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    RawConnection connection = Connect();
    ASSERT_OK(connection.Send(each.start));
    EXPECT_EQ(SendsThenReads(connection, each.piece, each.every, 1500ms), each.status);
    EXPECT_TRUE(connection.Closed(15s));
  }

  // One request holds all the room there is, and a second waits for it: a newer connection
  // takes the waiter's place at the cap while its client sends what it can of its body.
  OneShot<bool> may_end;
  Serve(
      [&may_end](Request& request, ResponseWriter& writer) {
        if (!request.ReadBody()) return;
        (void)may_end.Wait(request.context);
        (void)writer.Write("held");
      },
      {.max_body_bytes = 100,
       .max_held_body_bytes = 100,
       .unheld_body_bytes = 0,
       .body_room_wait = 24h,
       .max_connections = 2});
  RawConnection holder = Connect();
  ASSERT_OK(holder.Send("POST /hold HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" +
                        std::string(100, 'h')));
  RawConnection waiter = Connect();
  ASSERT_OK(waiter.Send("POST /wait HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n"));
  std::thread newer([&] {
    std::this_thread::sleep_for(300ms);
    (void)Connect().Send("GET /newer HTTP/1.1\r\nHost: h\r\n\r\n");
  });
  EXPECT_EQ(SendsThenReads(waiter, "w", 20ms, 1500ms), 503);
  newer.join();
  EXPECT_TRUE(waiter.Closed(15s));
  may_end.Set(true);
  ASSERT_OK_AND_ASSIGN(RawResponse held, holder.ReadResponse());
  EXPECT_EQ(held.body, "held");
}

// Once answered, a connection that only waits for the small body that its request declared and
// its handler left unread is idle: at the cap it is the first to give its place.
TEST_F(ServerTest, AConnectionThatOnlyDrainsAnUnreadBodyIsIdleAtTheCap) {
  Serve([](Request&, ResponseWriter& writer) { (void)writer.Write("ok"); },
        {.max_connections = 2, .header_timeout = 24h, .keep_alive = 24h});
  RawConnection draining = Connect();
  ASSERT_OK(draining.Send("POST /refused HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n"));
  ASSERT_OK_AND_ASSIGN(RawResponse refused, draining.ReadResponse());
  EXPECT_EQ(refused.status, 200);
  constexpr std::string_view kHealth = "GET /health HTTP/1.1\r\nHost: h\r\n\r\n";
  RawConnection kept = Connect();
  ASSERT_OK(kept.Send(kHealth));
  ASSERT_OK(kept.ReadResponse());
  ASSERT_OK_AND_ASSIGN(RawResponse served, test::Exchange(port(), kHealth));
  EXPECT_EQ(served.status, 200);
  EXPECT_TRUE(draining.Closed(5s));
  ASSERT_OK(kept.Send(kHealth));
  EXPECT_OK(kept.ReadResponse(5s));
}

TEST_F(ServerTest, ATakenPortFailsTheStart) {
  Serve(Echo);
  HttpServer second(Echo, {.port = port()});
  const auto started = second.Start();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().text(), HasSubstr("already in use"));
}

TEST_F(ServerTest, ListensOnLoopbackUnlessAskedForEveryInterface) {
  Serve(Echo);
  for (const std::string& address : server_->addresses()) {
    EXPECT_TRUE(address.starts_with("127.0.0.1:") || address.starts_with("[::1]:")) << address;
  }
  HttpServer everywhere(Echo, {.all_interfaces = true});
  ASSERT_OK(everywhere.Start());
  EXPECT_THAT(everywhere.addresses().front(),
              ::testing::AnyOf(HasSubstr("[::]:"), HasSubstr("0.0.0.0:")));
  ASSERT_OK_AND_ASSIGN(RawResponse response,
                       test::Exchange(everywhere.port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(response.status, 200);
}

}  // namespace
}  // namespace ostrel::gateway
