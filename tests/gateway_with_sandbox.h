#pragma once

// The two real programs side by side, as the README's quick start runs them: the stand-in service
// (ostrel-sandbox) and a gateway pointed at it by the settings that the sandbox prints, each with
// its HTTP port, and the gateway's database open for checks. Tests link channels through the
// sandbox's phone and have its contacts write.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/sql/pool.h"
#include "base/text.h"
#include "testing/support/assertions.h"
#include "testing/support/child_process.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/gateway_api.h"
#include "testing/support/must.h"
#include "testing/support/raw_http.h"
#include "testing/support/tcp_relay.h"
#include "testing/support/temp_dir.h"

namespace ostrel::test {

class GatewayWithSandbox : public ::testing::Test {
 public:
  // Any number but the account's is a contact.
  static constexpr std::string_view kContact = "4915550001";
  // The account's own number: its phone sees a copy of whatever its linked devices send anyone.
  static constexpr std::string_view kAccount = "15550100";

 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox_.Logs("OSTREL_SANDBOX_URL=")) << sandbox_.log();
    const std::string settings = sandbox_.log();
    for (const std::string_view line : Split(settings, '\n')) {
      if (const auto pair = Cut(line, "="); pair && pair->first.starts_with("TAMSEL_")) {
        env_[std::string(pair->first)] = std::string(pair->second);
      }
    }
    ASSERT_TRUE(env_.contains("TAMSEL_SERVICE_URL"));
    BeforeGatewayStarts();
    StartGateway();
    db_ = Must(sql::Pool::Open(
        {}, {{.path = dir_ / "ostrel.db", .busy_timeout = std::chrono::seconds(5)}}));
  }

  // For a test that puts something between the gateway and the service: `env_` holds the
  // service's settings by now.
  virtual void BeforeGatewayStarts() {}

  // From BeforeGatewayStarts: the gateway reaches the service through `relay_`, which the test
  // can cut, as a network can fail.
  void RelayTheService() {
    const std::string direct = env_["TAMSEL_SERVICE_URL"];  // ws://127.0.0.1:PORT/...
    const std::size_t colon = direct.find(':', direct.find("127.0.0.1"));
    const std::size_t slash = direct.find('/', colon);
    const auto port = ParseInt<std::uint16_t>(direct.substr(colon + 1, slash - colon - 1));
    ASSERT_TRUE(port) << direct;
    relay_ = Must(TcpRelay::Start(*port));
    env_["TAMSEL_SERVICE_URL"] =
        fmt::format("{}{}{}", direct.substr(0, colon + 1), relay_->port(), direct.substr(slash));
  }

  void StartGateway() {
    gateway_ =
        std::make_unique<ChildProcess>(OSTREL_GATEWAY_PROGRAM, std::vector<std::string>{}, env_);
    ASSERT_TRUE(gateway_->Logs("http server started")) << gateway_->log();
  }

  // An event stream of the quick start's owner, once its head has come.
  RawConnection OpenEventStream() {
    RawConnection stream = Must(RawConnection::Open(gateway_port_));
    EXPECT_OK(stream.Send(
        fmt::format("GET /api/events HTTP/1.1\r\nHost: localhost\r\nX-Owner-Id: {}\r\n\r\n",
                    kQuickStartOwner)));
    const auto head = stream.ReadHead();
    EXPECT_TRUE(head && head->status == 200);
    return stream;
  }

  // Creates, connects and links a channel, on the gateway at `port` (the fixture's by default);
  // returns its id.
  std::string LinkChannel(std::string_view name, std::uint16_t port = 0) {
    if (port == 0) port = gateway_port_;
    const RawResponse created = Must(CallApi(port, "POST", "/api/channel/channels/whatsapp",
                                             fmt::format(R"({{"name":"{}"}})", name)));
    EXPECT_EQ(created.status, 201) << created.body;
    const std::string id = StringField(created, "id");
    const RawResponse connected =
        Must(CallApi(port, "POST", fmt::format("/api/channel/channels/{}/connect", id)));
    const std::string code = StringField(connected, "qrCode");
    EXPECT_FALSE(code.empty()) << connected.body;
    const RawResponse scanned =
        Must(CallApi(sandbox_port_, "POST", "/scan", fmt::format(R"({{"code":"{}"}})", code)));
    EXPECT_EQ(scanned.status, 200) << scanned.body;
    EXPECT_TRUE(Eventually([&] {
      const auto channel = CallApi(port, "GET", "/api/channel/channels/" + id);
      return channel && StringField(*channel, "status") == "CONNECTED";
    }));
    return id;
  }

  std::string ContactWrites(std::string_view text, std::string_view contact = kContact) {
    const RawResponse sent =
        Must(CallApi(sandbox_port_, "POST", "/send",
                     fmt::format(R"({{"from":"{}","text":"{}"}})", contact, text)));
    EXPECT_EQ(sent.status, 200) << sent.body;
    return StringField(sent, "id");
  }

  // The contact's inbox once every device of the contact has read the message `message_id`: the
  // service acknowledges a send when it takes it, and the devices read it just after.
  RawResponse InboxOnceRead(std::string_view message_id) {
    return Must(
        CallApi(sandbox_port_, "GET", fmt::format("/inbox?user={}&id={}", kContact, message_id)));
  }

  // What `user`'s devices have decrypted, oldest first; with `read`, once they have read that
  // message.
  std::vector<json::Value> InboxOf(std::string_view user, std::string_view read = {}) {
    const std::string query = read.empty() ? "" : fmt::format("&id={}", read);
    const RawResponse inbox =
        Must(CallApi(sandbox_port_, "GET", fmt::format("/inbox?user={}{}", user, query)));
    EXPECT_EQ(inbox.status, 200) << inbox.body;
    return Must(json::Parse(inbox.body)).items();
  }

  // The compact JSON text of the value at a dotted path, or "absent".
  static std::string At(const json::Value& root, std::string_view path) {
    const json::Value* value = &root;
    for (const std::string_view key : Split(path, '.')) {
      value = value->kind() == json::Kind::kObject ? value->Find(key) : nullptr;
      if (value == nullptr) return "absent";
    }
    json::Writer out;
    out.Write(*value);
    return Must(std::move(out).Finish());
  }

  // How many messages have reached `user`'s devices so far.
  std::size_t Received(std::string_view user) {
    const RawResponse inbox =
        Must(CallApi(sandbox_port_, "GET", fmt::format("/inbox?user={}", user)));
    EXPECT_EQ(inbox.status, 200) << inbox.body;
    return Must(json::Parse(inbox.body)).items().size();
  }

  // Sends `text` to the contact through `channel` and waits until the contact's devices have read
  // it, by which time whatever was sent before it has arrived too. Returns its id.
  std::string SendsAndIsRead(std::string_view channel, std::string_view text) {
    const RawResponse sent =
        Must(CallApi(gateway_port_, "POST", "/api/messaging/messages/text",
                     fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"{}"}})", channel,
                                 kContact, text)));
    EXPECT_EQ(sent.status, 201) << sent.body;
    const std::string id = StringField(sent, "messageId");
    EXPECT_EQ(InboxOnceRead(id).status, 200);
    return id;
  }

  // The channel's status as its route reports it.
  std::string Status(std::string_view channel) {
    auto answer = CallApi(gateway_port_, "GET", fmt::format("/api/channel/channels/{}", channel));
    return answer ? StringField(*answer, "status") : "no answer";
  }

  // A column of the channel's row, as it is stored.
  std::string Stored(std::string_view column, std::string_view channel) {
    return Must(db_->QueryRow<std::optional<std::string>>(
                    {}, fmt::format("SELECT {} FROM gateway_channels WHERE id = ?1", column),
                    std::string(channel)))
        .value_or("no row")
        .value_or("NULL");
  }

  // A text to the contact through `channel`, as it is answered.
  RawResponse Text(std::string_view channel, std::string_view text) {
    return Must(CallApi(gateway_port_, "POST", "/api/messaging/messages/text",
                        fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"{}"}})", channel,
                                    kContact, text)));
  }

  // How often `piece` occurs in `log`.
  static int Count(const std::string& log, std::string_view piece) {
    int count = 0;
    for (std::size_t at = log.find(piece); at != std::string::npos;
         at = log.find(piece, at + piece.size())) {
      ++count;
    }
    return count;
  }

  std::int64_t StoredTimes(std::string_view message_id) {
    return *Must(db_->QueryRow<std::int64_t>(
        {}, "SELECT COUNT(*) FROM gateway_messages WHERE platform_message_id = ?1",
        std::string(message_id)));
  }

  // Makes the database refuse the outbox rows for which `condition` (SQL over NEW) holds, as a
  // full disk would, until AcceptOutboxRows with the same `name`.
  void RefuseOutboxRows(std::string_view name, std::string_view condition) {
    Must(db_->Exec({}, fmt::format("CREATE TRIGGER {} BEFORE INSERT ON shared_outbox WHEN {} "
                                   "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                                   name, condition)));
  }
  void AcceptOutboxRows(std::string_view name) {
    Must(db_->Exec({}, fmt::format("DROP TRIGGER {}", name)));
  }

  // How often the daemon has been told of each message, by the platform's message id: the
  // outbox rows of "integration.channel_message.received".
  std::map<std::string, std::int64_t> PublishedTimes() {
    std::map<std::string, std::int64_t> times;
    for (auto& [id, count] : Must(db_->Query<std::string, std::int64_t>(
             {},
             "SELECT json_extract(payload, '$.payload.messageId'), COUNT(*) FROM shared_outbox "
             "WHERE source = 'integration' AND name = 'integration.channel_message.received' "
             "GROUP BY 1"))) {
      times.emplace(std::move(id), count);
    }
    return times;
  }

  // The daemon was told of each text the contact wrote once, of each text sent at most once, and
  // of no message twice.
  void ExpectEachToldOnce(const std::vector<std::string>& written,
                          const std::vector<std::string>& sent) {
    std::map<std::string, std::int64_t> told;
    EXPECT_TRUE(Eventually([&] {
      told = PublishedTimes();
      return std::ranges::all_of(written, [&](const std::string& id) { return told[id] == 1; });
    }));
    for (const std::string& id : written) EXPECT_EQ(told[id], 1) << id;
    int untold = 0;
    for (const std::string& id : sent) untold += told[id] == 0 ? 1 : 0;
    std::printf("%zu texts written, %zu sent, of which %d not told to the daemon\n", written.size(),
                sent.size(), untold);
    for (const auto& [id, times] : told) EXPECT_LE(times, 1) << id << " told " << times << " times";
  }

  TempDir dir_;
  const std::uint16_t sandbox_port_ = FreePort();
  const std::uint16_t gateway_port_ = FreePort();
  ChildProcess sandbox_{OSTREL_SANDBOX_PROGRAM, {"--port", std::to_string(sandbox_port_)}, {}};
  std::map<std::string, std::string> env_ = GatewayEnv(dir_.path(), gateway_port_);
  std::unique_ptr<ChildProcess> gateway_;
  std::unique_ptr<sql::Pool> db_;
  std::unique_ptr<TcpRelay> relay_;  // with RelayTheService
};

}  // namespace ostrel::test
