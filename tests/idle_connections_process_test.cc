// The real gateway beside many connections that do nothing, as anyone who can reach its port may
// open them: the API goes on answering, the idle connections are closed in their time, and what
// is slow for a reason (an event stream, a large upload at a sane rate) is left alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "testing/support/assertions.h"
#include "tests/gateway_with_sandbox.h"

namespace ostrel {
namespace {

using test::Must;
using test::RawConnection;

class IdleConnectionsProcessTest : public test::GatewayWithSandbox {
 protected:
  // Starts the gateway again, allowed `limit` open files from its start.
  void RestartWithOpenFiles(int limit) {
    gateway_->Kill();
    gateway_ = std::make_unique<test::ChildProcess>(
        "/usr/bin/prlimit",
        std::vector<std::string>{fmt::format("--nofile={0}:{0}", limit), OSTREL_GATEWAY_PROGRAM},
        env_);
    ASSERT_TRUE(gateway_->Logs("http server started")) << gateway_->log();
  }

  static constexpr int kIdle = 1'100;

  // Opens kIdle connections, more than the gateway's cap of 1,024, of which half send nothing and
  // half half a request head, while the health route and a send to the contact through `channel`
  // are tried every 100 ms, until every idle connection has had its ten seconds and `done()`.
  // Each idle connection must be closed by then: within the ten seconds that a connection has
  // for its first head, or earlier when a newer one took its place. Returns the requests that
  // failed.
  template <typename Done>
  std::vector<std::string> ProbeBesideIdleConnections(const std::string& channel, Done done) {
    std::vector<RawConnection> idle;
    idle.reserve(kIdle);
    std::atomic<bool> opened = false;
    std::thread flood([&] {
      for (int i = 0; i < kIdle; ++i) {
        idle.push_back(Must(RawConnection::Open(gateway_port_)));
        if (i % 2 == 1) {
          ASSERT_OK(idle.back().Send("POST /api/messaging/messages/text HTTP/1.1\r\n"));
        }
      }
      opened = true;
    });

    std::vector<std::string> failures;
    Duration slowest{};
    Duration slowest_health{};
    int rounds = 0;
    std::optional<Stopwatch> since_opened;
    while (!since_opened || since_opened->Elapsed() < 11s || !done()) {
      if (!since_opened && opened) since_opened.emplace();
      const Stopwatch round;
      const auto health = test::CallApi(gateway_port_, "GET", "/api/health");
      slowest_health = std::max(slowest_health, round.Elapsed());
      if (!health || health->status != 200) {
        failures.push_back(health ? fmt::format("health {}", health->status)
                                  : health.error().text());
      }
      const auto sent =
          test::CallApi(gateway_port_, "POST", "/api/messaging/messages/text",
                        fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"round {}"}})",
                                    channel, kContact, rounds));
      if (!sent || sent->status != 201) {
        failures.push_back(sent ? fmt::format("send {}: {}", sent->status, sent->body)
                                : sent.error().text());
      }
      slowest = std::max(slowest, round.Elapsed());
      ++rounds;
      std::this_thread::sleep_for(100ms);
    }
    flood.join();
    std::printf(
        "%d rounds of a health check and a send beside %d idle connections: the slowest round "
        "%s, the slowest health check %s\n",
        rounds, kIdle, FormatDuration(slowest).c_str(), FormatDuration(slowest_health).c_str());

    int timed_out = 0;
    for (RawConnection& connection : idle) EXPECT_TRUE(connection.Closed(1s));
    for (int i = 1; i < kIdle; i += 2) {
      // A head cut short by its time is told so; one that gave its place is only closed.
      if (const auto answer = idle[i].ReadResponse(0s); answer && answer->status == 408) {
        ++timed_out;
      }
    }
    std::printf("of %d half heads, %d were answered 408\n", kIdle / 2, timed_out);
    return failures;
  }
};

// Beside the idle connections an event stream opened before stays open, and a document of
// 24 MiB sent at 2 MiB/s (twelve seconds, more than the head's ten) arrives whole.
TEST_F(IdleConnectionsProcessTest, ConnectionsThatSendNothingNeitherShutTheApiOutNorStay) {
  const std::string channel = LinkChannel("phone");
  RawConnection stream = Must(RawConnection::Open(gateway_port_));
  ASSERT_OK(stream.Send(
      fmt::format("GET /api/events HTTP/1.1\r\nHost: localhost\r\nX-Owner-Id: {}\r\n\r\n",
                  test::kQuickStartOwner)));
  ASSERT_EQ(Must(stream.ReadHead()).status, 200);

  // The document, sent in pieces of 64 KiB, 32 a second. What it then costs to send is not what
  // is measured here: the rounds go on until its body is in.
  std::atomic<bool> body_sent = false;
  std::atomic<int> uploaded_status = 0;
  std::thread upload([&] {
    const std::string body =
        fmt::format(R"({{"channelId":"{}","remoteId":"{}","fileName":"big.pdf",)"
                    R"("mediaUrl":"data:application/pdf;base64,{}"}})",
                    channel, kContact, std::string(24 << 20, 'Q'));
    Result<RawConnection> connection = RawConnection::Open(gateway_port_);
    bool sending =
        connection && connection->Send(fmt::format(
                          "POST /api/messaging/messages/file HTTP/1.1\r\nHost: localhost\r\n"
                          "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                          body.size()));
    constexpr std::size_t kPiece = 64 << 10;
    for (std::size_t at = 0; sending && at < body.size(); at += kPiece) {
      std::this_thread::sleep_for(31250us);
      sending = connection->Send(std::string_view(body).substr(at, kPiece)).has_value();
    }
    body_sent = true;
    const Result<test::RawResponse> answer =
        sending ? connection->ReadResponse(60s) : Fail("the body was cut");
    uploaded_status = answer ? answer->status : -1;
  });

  const std::vector<std::string> failures =
      ProbeBesideIdleConnections(channel, [&] { return body_sent.load(); });
  upload.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  EXPECT_EQ(uploaded_status, 201);

  // The stream is still open and carries what happens now.
  ContactWrites("after the idle connections");
  EXPECT_OK(stream.ReadUntil("after the idle connections"));
  EXPECT_EQ(gateway_->log().find("http server: accept"), std::string::npos) << gateway_->log();
}

// A gateway allowed no more descriptors than macOS gives a program by default (256, which it
// cannot raise here) takes fewer connections, so that idle ones can neither take the descriptors
// that the database and the client need nor leave accept() failing.
TEST_F(IdleConnectionsProcessTest, FewDescriptorsAreNotTakenByIdleConnections) {
  RestartWithOpenFiles(256);
  EXPECT_TRUE(gateway_->log().contains("fewer connections for the open-file limit"));
  const std::string channel = LinkChannel("phone");

  const std::vector<std::string> failures =
      ProbeBesideIdleConnections(channel, [] { return true; });
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  EXPECT_EQ(gateway_->log().find("http server: accept"), std::string::npos) << gateway_->log();
  SendsAndIsRead(channel, "after the idle connections");
}

// Keyless heads that declare a small body and never send it, a hundred a second, against a
// gateway with an API key and few descriptors: each is answered 401 on its head and then only
// waits for a body it will not read, which leaves it idle, so that the API is answered
// throughout.
TEST_F(IdleConnectionsProcessTest, HeadsWhoseSmallBodyNeverComesDoNotShutTheApiOut) {
  env_["CHANNEL_GLOBAL_API_KEY"] = "s3cret";
  RestartWithOpenFiles(300);

  std::atomic<bool> done = false;
  std::atomic<int> refused = 0;
  std::thread heads([&] {
    std::vector<RawConnection> open;
    while (!done) {
      const Stopwatch tick;
      for (int i = 0; i < 10; ++i) {
        Result<RawConnection> connection = RawConnection::Open(gateway_port_);
        if (!connection) continue;
        if (connection->Send(
                fmt::format("POST /api/messaging/messages/text HTTP/1.1\r\nHost: localhost\r\n"
                            "Content-Type: application/json\r\nContent-Length: 1024\r\n\r\n"))) {
          open.push_back(*std::move(connection));
        }
      }
      for (RawConnection& each : open) {
        if (const auto answer = each.ReadResponse(0s); answer && answer->status == 401) ++refused;
      }
      std::this_thread::sleep_for(std::max(Duration::zero(), Duration(100ms) - tick.Elapsed()));
    }
  });
  std::this_thread::sleep_for(3s);  // Past the cap by then.
  int answered = 0;
  constexpr int kProbes = 15;
  for (int i = 0; i < kProbes; ++i) {
    const auto health = test::CallApi(gateway_port_, "GET", "/api/health");
    if (health && health->status == 200) ++answered;
    std::this_thread::sleep_for(1s);
  }
  done = true;
  heads.join();
  std::printf("health answered %d of %d beside 100 heads a second, %d of them read their 401\n",
              answered, kProbes, refused.load());
  EXPECT_EQ(answered, kProbes);
  EXPECT_GT(refused.load(), 0);
}

// At a cap full of busy connections (event streams here), a new connection is refused with a
// 503 that its client reads, also when its request came before the gateway took the connection
// and its body follows: the refusal does not reset the connection.
TEST_F(IdleConnectionsProcessTest, AtACapFullOfStreamsANewConnectionReadsItsRefusal) {
  RestartWithOpenFiles(256);
  // Of 256 descriptors, half are kept for the rest of the gateway: the cap is 128.
  ASSERT_TRUE(gateway_->log().contains("fewer connections for the open-file limit"));
  std::vector<RawConnection> streams;
  for (int i = 0; i < 128; ++i) streams.push_back(OpenEventStream());
  std::vector<RawConnection> refused;
  for (int i = 0; i < 100; ++i) {
    refused.push_back(Must(RawConnection::Open(gateway_port_)));
    ASSERT_OK(
        refused.back().Send("POST /api/channel/channels/whatsapp HTTP/1.1\r\nHost: localhost\r\n"
                            "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n"));
  }
  std::this_thread::sleep_for(300ms);
  int read = 0;
  // As a client that sends its whole request before it reads, and gives up when the sending
  // fails.
  for (RawConnection& each : refused) {
    if (!each.Send(std::string(100, ' '))) continue;
    if (const auto answer = each.ReadResponse(5s); answer && answer->status == 503) ++read;
  }
  std::printf("%d of %zu refused connections read their 503\n", read, refused.size());
  EXPECT_EQ(read, static_cast<int>(refused.size()));
}

}  // namespace
}  // namespace ostrel
