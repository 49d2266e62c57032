// The real gateway against clients that use the bound on request bodies held at once as a
// weapon, or merely meet it: nobody is shut out by those who wait for room or hold it, a refusal
// costs nothing of its body, and an answer given before the body was read reaches its client.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "testing/support/assertions.h"
#include "testing/support/sanitized.h"
#include "tests/gateway_with_sandbox.h"

namespace ostrel {
namespace {

using test::Must;
using test::RawConnection;
using test::RawResponse;

constexpr std::size_t kMaxBody = 128 << 20;

// The head of a request that declares a body of `length` bytes, with the header lines `extra`.
std::string Head(std::string_view method, std::string_view path, std::size_t length,
                 std::string_view extra = "") {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "X-Owner-Id: {}\r\nContent-Length: {}\r\n{}\r\n",
      method, path, test::kQuickStartOwner, length, extra);
}

// The sockets that a process has open.
int OpenSockets(pid_t pid) {
  int sockets = 0;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), error)) {
    std::error_code unreadable;
    const auto target = std::filesystem::read_symlink(entry.path(), unreadable);
    if (!unreadable && target.string().starts_with("socket:")) ++sockets;
  }
  return sockets;
}

// The memory that a process holds, in bytes.
std::int64_t ResidentBytes(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) << 10;
  }
  return 0;
}

// A body of `size` bytes for a channel's creation, which any key-less gateway takes.
std::string PaddedCreation(std::string_view name, std::size_t size) {
  return fmt::format(R"({{"name":"{}","pad":"{}"}})", name, std::string(size, 'x'));
}

// Sends `body` in pieces of `piece` bytes, one each `every`, with a declared length or in chunks,
// and reads the answer: its status, or -1 when the connection ended without one.
int SendPaced(std::uint16_t port, std::string_view body, std::size_t piece, Duration every,
              bool chunked) {
  Result<RawConnection> connection = RawConnection::Open(port);
  if (!connection) return -1;
  const std::string framing = chunked ? "Transfer-Encoding: chunked\r\n"
                                      : fmt::format("Content-Length: {}\r\n", body.size());
  if (!connection->Send(fmt::format("POST /api/channel/channels/whatsapp HTTP/1.1\r\n"
                                    "Host: localhost\r\nContent-Type: application/json\r\n"
                                    "X-Owner-Id: {}\r\n{}\r\n",
                                    test::kQuickStartOwner, framing))) {
    return -1;
  }
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string_view part = body.substr(at, piece);
    const bool sent =
        chunked ? connection->Send(fmt::format("{:x}\r\n{}\r\n", part.size(), part)).has_value()
                : connection->Send(part).has_value();
    if (!sent) break;
    // An answer before the end: the rest is not wanted.
    if (const Result<RawResponse> early = connection->ReadHead(0s)) return early->status;
    std::this_thread::sleep_for(every);
  }
  if (chunked) (void)connection->Send("0\r\n\r\n");
  const Result<RawResponse> answer = connection->ReadResponse(60s);
  return answer ? answer->status : -1;
}

// An upload that declares the largest body a request may carry and sends it at 80 KiB/s, above
// the least rate, so that it holds its room for as long as it goes on.
class TricklingUpload {
 public:
  TricklingUpload(std::uint16_t port, std::string_view extra = "") {
    connection_.emplace(Must(RawConnection::Open(port)));
    EXPECT_OK(connection_->Send(Head("POST", "/api/messaging/messages/file", kMaxBody, extra)));
    sender_ = std::thread([this] {
      const std::string piece(8 << 10, ' ');
      while (!done_ && connection_->Send(piece)) std::this_thread::sleep_for(100ms);
    });
  }
  ~TricklingUpload() {
    done_ = true;
    sender_.join();
  }

 private:
  std::optional<RawConnection> connection_;
  std::atomic<bool> done_ = false;
  std::thread sender_;
};

class RequestBodiesProcessTest : public test::GatewayWithSandbox {
 protected:
  // Restarts the gateway with a global API key, once `channel` is linked without one: it links
  // again by itself.
  void RestartWithKey(const std::string& channel) {
    gateway_->Kill();
    env_["CHANNEL_GLOBAL_API_KEY"] = "s3cret";
    StartGateway();
    EXPECT_TRUE(test::Eventually([&] {
      const auto answer = Keyed("GET", "/api/channel/channels/" + channel, "");
      return answer && test::StringField(*answer, "status") == "CONNECTED";
    }));
  }

  Result<RawResponse> Keyed(std::string_view method, std::string_view path, std::string_view body) {
    return test::Exchange(
        gateway_port_, Head(method, path, body.size(), "apikey: s3cret\r\n") + std::string(body));
  }

  // The running gateway's soft limit of open files.
  void LimitOpenFiles(int soft) {
    test::ChildProcess prlimit(
        "/usr/bin/prlimit",
        {"--pid", std::to_string(gateway_->pid()), fmt::format("--nofile={}:", soft)}, {});
    EXPECT_EQ(prlimit.Wait(), 0) << prlimit.log();
  }
  int OpenDescriptors() const {
    return static_cast<int>(std::distance(
        std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", gateway_->pid())),
        std::filesystem::directory_iterator()));
  }

  std::string TextBody(const std::string& channel, std::string_view text) const {
    return fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"{}"}})", channel, kContact,
                       text);
  }
  std::string DocumentBody(const std::string& channel, std::size_t size) const {
    return fmt::format(R"({{"channelId":"{}","remoteId":"{}","fileName":"big.pdf",)"
                       R"("mediaUrl":"data:application/pdf;base64,{}"}})",
                       channel, kContact, std::string(size, 'Q'));
  }
};

// Two uploads that trickle in hold the whole bound. Beside them 1,100 connections (more than the
// cap) each send a head that needs room, half with a part of the body, and hang up: health is
// answered throughout, those who hung up are gone at once, and one that keeps waiting is told to
// come back at its deadline, 30 s after it began.
TEST_F(RequestBodiesProcessTest, WaitersForRoomNeitherShutTheApiOutNorStay) {
  const std::string channel = LinkChannel("phone");
  const int sockets_before = OpenSockets(gateway_->pid());
  TricklingUpload first(gateway_port_);
  TricklingUpload second(gateway_port_);
  std::this_thread::sleep_for(1s);

  RawConnection patient = Must(RawConnection::Open(gateway_port_));
  const Stopwatch since_patient;
  ASSERT_OK(patient.Send(
      Head("POST", "/api/messaging/messages/text", 1 << 20, "Expect: 100-continue\r\n")));

  std::atomic<bool> flooded = false;
  std::thread flood([&] {
    for (int i = 0; i < 1'100; ++i) {
      RawConnection connection = Must(RawConnection::Open(gateway_port_));
      std::string request = Head("POST", "/api/messaging/messages/text", 1 << 20);
      if (i % 2 == 1) request += std::string(1 << 10, ' ');
      (void)connection.Send(request);
    }
    flooded = true;
  });
  std::vector<std::string> failures;
  Duration slowest{};
  int probes = 0;
  while (!flooded || probes < 50) {
    const Stopwatch probe;
    const auto health = test::CallApi(gateway_port_, "GET", "/api/health");
    slowest = std::max(slowest, probe.Elapsed());
    if (!health || health->status != 200) {
      failures.push_back(health ? fmt::format("health {}", health->status) : health.error().text());
    }
    ++probes;
    std::this_thread::sleep_for(100ms);
  }
  flood.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  std::printf("%d health checks beside 1,100 waiters that hung up: the slowest %s\n", probes,
              FormatDuration(slowest).c_str());

  // The two uploads, the patient waiter, and what the gateway had before.
  EXPECT_TRUE(test::Eventually([&] { return OpenSockets(gateway_->pid()) <= sockets_before + 3; }))
      << OpenSockets(gateway_->pid()) << " sockets open, " << sockets_before << " before";

  ASSERT_OK_AND_ASSIGN(const RawResponse told, patient.ReadResponse(60s));
  EXPECT_EQ(told.status, 503);
  EXPECT_GE(since_patient.Elapsed(), 30s);
  std::printf("the patient waiter was answered %d after %s\n", told.status,
              FormatDuration(since_patient.Elapsed()).c_str());
  EXPECT_TRUE(patient.Closed(5s));
  SendsAndIsRead(channel, "beside the full bound");
}

// An event stream whose request came with an empty chunked body holds no room for it: a request
// with a body larger than what passes unheld is answered at once beside two of them.
TEST_F(RequestBodiesProcessTest, EventStreamsWithAnEmptyChunkedBodyHoldNoRoom) {
  std::vector<RawConnection> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(Must(RawConnection::Open(gateway_port_)));
    ASSERT_OK(streams.back().Send(
        fmt::format("GET /api/events HTTP/1.1\r\nHost: localhost\r\nX-Owner-Id: {}\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                    test::kQuickStartOwner)));
    ASSERT_EQ(Must(streams.back().ReadHead()).status, 200);
  }
  for (const std::size_t padding : {std::size_t{0}, std::size_t{1} << 20}) {
    const std::string body = fmt::format(R"({{"name":"beside the streams {}","pad":"{}"}})",
                                         padding, std::string(padding, 'x'));
    const Stopwatch took;
    ASSERT_OK_AND_ASSIGN(
        const RawResponse created,
        test::Exchange(gateway_port_,
                       Head("POST", "/api/channel/channels/whatsapp", body.size()) + body));
    EXPECT_EQ(created.status, 201) << created.body;
    EXPECT_LT(took.Elapsed(), 2s) << padding;
  }
}

// With a key set, a request without it or with a wrong one is refused on its head, before any
// room is taken for the body it declares: those who have the key are served as if it were not
// there.
TEST_F(RequestBodiesProcessTest, WithAKeyAHeadWithoutItIsRefusedBeforeItsBodyTakesRoom) {
  const std::string channel = LinkChannel("phone");
  RestartWithKey(channel);

  std::vector<RawConnection> refused;
  for (const std::string_view key : {"", "apikey: wrong\r\n", "", "apikey: wrong\r\n"}) {
    refused.push_back(Must(RawConnection::Open(gateway_port_)));
    ASSERT_OK(refused.back().Send(Head("POST", "/api/messaging/messages/file", kMaxBody, key) +
                                  "{\"channelId\":"));
    const Stopwatch took;
    ASSERT_OK_AND_ASSIGN(const RawResponse answer, refused.back().ReadResponse(5s));
    EXPECT_EQ(answer.status, 401) << answer.body;
    EXPECT_EQ(test::StringField(answer, "code"), "UNAUTHORIZED");
    EXPECT_LT(took.Elapsed(), 2s);
  }
  // Their connections may stay open a while, their bodies unsent: none holds room.
  const auto small = Keyed("POST", "/api/messaging/messages/text", TextBody(channel, "keyed"));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 201) << small->body;
  const Stopwatch took;
  const auto document =
      Keyed("POST", "/api/messaging/messages/file", DocumentBody(channel, 10 << 20));
  ASSERT_TRUE(document);
  EXPECT_EQ(document->status, 201) << document->body;
  std::printf("a keyed 10 MiB document beside 4 refused heads of 128 MiB: %s\n",
              FormatDuration(took.Elapsed()).c_str());
}

// A chunk's size line, or a trailer, that never ends is refused and closed once it passes the
// bound of a head, with no key set, with a key and without one: the gateway keeps none of it.
TEST_F(RequestBodiesProcessTest, FramingLinesThatNeverEndAreRefusedAndKeepNoMemory) {
  struct Case {
    std::string_view line;
    std::string_view start;  // what comes before it
    char filler;
  };
  const Case lines[] = {{"a chunk's size", "", '7'},
                        {"a trailer", "3\r\nabc\r\n0\r\nX-Trailer: ", 'a'}};
  const auto attack = [&](const Case& each, std::string_view key) {
    SCOPED_TRACE(fmt::format("{}, {}", each.line, key.empty() ? "no apikey" : key));
    RawConnection connection = Must(RawConnection::Open(gateway_port_));
    ASSERT_OK(connection.Send(fmt::format(
        "POST /api/channel/channels/whatsapp HTTP/1.1\r\nHost: localhost\r\n"
        "Content-Type: application/json\r\nX-Owner-Id: {}\r\nTransfer-Encoding: chunked\r\n"
        "{}\r\n{}",
        test::kQuickStartOwner, key, each.start)));
    const std::string endless(1 << 20, each.filler);
    std::size_t sent = 0;
    while (sent < (256u << 20) && connection.Send(endless)) sent += endless.size();
    if (const auto answer = connection.ReadResponse(5s)) {
      EXPECT_EQ(answer->status,
                key.empty() || key.find("wrong") != std::string_view::npos ? 401 : 400);
    }
    EXPECT_TRUE(connection.Closed(15s));
    std::printf("%s, %s: closed after %zu MiB sent\n", std::string(each.line).c_str(),
                key.empty() ? "no apikey" : "an apikey", sent >> 20);
  };
  const std::int64_t before = ResidentBytes(gateway_->pid());
  for (const Case& each : lines) attack(each, "apikey: any\r\n");  // none is set
  const std::int64_t unkeyed = ResidentBytes(gateway_->pid());
  EXPECT_LT(unkeyed - before, 10 << 20);

  gateway_->Kill();
  env_["CHANNEL_GLOBAL_API_KEY"] = "s3cret";
  StartGateway();
  const std::int64_t keyed_before = ResidentBytes(gateway_->pid());
  for (const Case& each : lines) {
    for (const std::string_view key : {"", "apikey: s3cret\r\n"}) attack(each, key);
  }
  const std::int64_t keyed = ResidentBytes(gateway_->pid());
  EXPECT_LT(keyed - keyed_before, 10 << 20);
  std::printf("the gateway's memory grew by %.1f MiB without a key, %.1f MiB with one\n",
              static_cast<double>(unkeyed - before) / (1 << 20),
              static_cast<double>(keyed - keyed_before) / (1 << 20));
  const auto health = test::CallApi(gateway_port_, "GET", "/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// Bodies trickled at 3 KiB a second, far below the least rate, end by the same rule whether
// their length is declared or they come in chunks: 30 s of slack and what they sent at 64 KiB a
// second, counted from their first byte. Meanwhile a body of 10 MiB at 1 MiB a second is taken.
TEST_F(RequestBodiesProcessTest, TrickledBodiesEndByOneRuleWhateverTheirFraming) {
  const std::string trickled = PaddedCreation("trickled", 330 << 10);
  std::vector<std::thread> trickles;
  std::array<int, 2> statuses{};
  std::array<Duration, 2> took{};
  for (const bool chunked : {false, true}) {
    trickles.emplace_back([&, chunked] {
      const Stopwatch since;
      statuses[chunked] = SendPaced(gateway_port_, trickled, 3 << 10, 1s, chunked);
      took[chunked] = since.Elapsed();
    });
  }
  std::this_thread::sleep_for(2s);
  const Stopwatch since;
  const int large = SendPaced(gateway_port_, PaddedCreation("large", 10 << 20), 64 << 10, 62500us,
                              /*chunked=*/true);
  EXPECT_EQ(large, 201);
  std::printf("10 MiB at 1 MiB/s beside two trickles: %d after %s\n", large,
              FormatDuration(since.Elapsed()).c_str());
  for (std::thread& each : trickles) each.join();
  for (const bool chunked : {false, true}) {
    EXPECT_EQ(statuses[chunked], 408) << chunked;
    EXPECT_LT(took[chunked], 45s) << chunked;
    std::printf("330 KiB at 3 KiB/s, %s: %d after %s\n", chunked ? "chunked" : "with a length",
                statuses[chunked], FormatDuration(took[chunked]).c_str());
  }
}

// A client that sends all of its body before it reads, as many do, reads the answer to a body
// too large, given before a byte of it was read.
TEST_F(RequestBodiesProcessTest, AClientThatSendsAWholeOversizedBodyReadsTheRefusal) {
  RawConnection connection = Must(RawConnection::Open(gateway_port_));
  const std::size_t size = 200 << 20;
  ASSERT_OK(connection.Send(Head("POST", "/api/messaging/messages/text", size)));
  const std::string piece(1 << 20, ' ');
  for (std::size_t sent = 0; sent < size; sent += piece.size()) {
    ASSERT_OK(connection.Send(piece)) << "after " << sent << " bytes";
  }
  ASSERT_OK_AND_ASSIGN(const RawResponse answer, connection.ReadResponse(10s));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(test::StringField(answer, "code"), "BAD_REQUEST");
  EXPECT_TRUE(connection.Closed(15s));
}

// When descriptors run out while every connection is busy, accept() fails for as long as that
// lasts: the log says so once, and once more when connections are taken again, which they are,
// and no accept has failed for a while.
TEST_F(RequestBodiesProcessTest, AcceptFailingForWantOfDescriptorsIsLoggedOncePerSpell) {
  if (test::kSanitizedBuild) {
    // Their runtime opens descriptors of its own to look at memory, and without any it reports
    // memory it could not look at as broken.
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
  }
  std::vector<RawConnection> streams;
  for (int i = 0; i < 20; ++i) {
    streams.push_back(Must(RawConnection::Open(gateway_port_)));
    ASSERT_OK(streams.back().Send(
        fmt::format("GET /api/events HTTP/1.1\r\nHost: localhost\r\nX-Owner-Id: {}\r\n\r\n",
                    test::kQuickStartOwner)));
    ASSERT_EQ(Must(streams.back().ReadHead()).status, 200);
  }
  const int open = OpenDescriptors();
  LimitOpenFiles(open - 5);
  std::vector<RawConnection> backlog;
  for (int i = 0; i < 5; ++i) {
    backlog.push_back(Must(RawConnection::Open(gateway_port_)));
    ASSERT_OK(backlog.back().Send("GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  }
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Count(gateway_->log(), "http server: accept "), 1) << gateway_->log();
  LimitOpenFiles(4096);
  for (RawConnection& waiting : backlog) {
    ASSERT_OK_AND_ASSIGN(const RawResponse answer, waiting.ReadResponse(10s));
    EXPECT_EQ(answer.status, 200);
  }
  // Its end is told once a second has passed without a failure.
  EXPECT_TRUE(gateway_->Logs("http server: accepting again", 5s));
  EXPECT_EQ(Count(gateway_->log(), "http server: accept "), 1);
  EXPECT_EQ(Count(gateway_->log(), "http server: accepting again"), 1);
}

// Clients that reconnect at once while descriptors run out make one spell of failing accepts,
// logged at its beginning and once more at its end, rather than one each time a connection is
// closed to make room; a connection just accepted is not the one closed, so health checks from a
// new connection are answered throughout.
TEST_F(RequestBodiesProcessTest, ClientsThatReconnectAtOnceMakeOneSpellOfFailingAccepts) {
  if (test::kSanitizedBuild) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
  const int open = OpenDescriptors();
  LimitOpenFiles(open + 4);
  constexpr std::string_view kHealth = "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // Each asks once and connects again as soon as it has its answer, or its connection closed.
  std::atomic<bool> done = false;
  std::atomic<int> served = 0;
  std::atomic<int> unserved = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 10; ++i) {
    clients.emplace_back([&] {
      while (!done) {
        Result<RawConnection> connection = RawConnection::Open(gateway_port_);
        const bool answered =
            connection && connection->Send(kHealth) && connection->ReadResponse(2s).has_value();
        ++(answered ? served : unserved);
      }
    });
  }
  int answered = 0;
  int probes = 0;
  std::string failure;
  for (const Stopwatch churn; churn.Elapsed() < 6s; ++probes) {
    // Answered, whatever it says: the health route itself may find that the database has no
    // descriptor left either.
    const Stopwatch took;
    const auto health = test::Exchange(gateway_port_, kHealth);
    if (health) {
      ++answered;
    } else if (failure.empty()) {
      failure = fmt::format("{} after {}", health.error().text(), FormatDuration(took.Elapsed()));
    }
    std::this_thread::sleep_for(200ms);
  }
  done = true;
  for (std::thread& each : clients) each.join();
  std::this_thread::sleep_for(2s);
  LimitOpenFiles(4096);
  const int begun = Count(gateway_->log(), "http server: accept ");
  const int ended = Count(gateway_->log(), "http server: accepting again");
  std::printf(
      "in 6 s, %d connections answered and %d closed unanswered: %d spell lines, %d end lines; "
      "health %d of %d\n",
      served.load(), unserved.load(), begun, ended, answered, probes);
  EXPECT_GE(begun, 1);
  EXPECT_LE(begun + ended, 6);
  EXPECT_EQ(answered, probes) << failure;
  EXPECT_LT(unserved.load(), served.load() / 10);
}

}  // namespace
}  // namespace ostrel
