// The main road with both real programs, the stand-in service and the gateway, driven over HTTP
// as the README's quick start drives them: a channel is created, connected and linked by the
// sandbox's phone; a text sent through the API is decrypted by the contact's devices, and what a
// contact writes reaches the gateway's event stream and its message table, exactly once even when
// the gateway is killed before it has acknowledged it, or at any moment of traffic both ways.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json/value.h"
#include "base/sql/pool.h"
#include "base/text.h"
#include "testing/support/assertions.h"
#include "testing/support/child_process.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/gateway_api.h"
#include "testing/support/must.h"
#include "testing/support/raw_http.h"
#include "testing/support/resident_memory.h"
#include "testing/support/seed.h"
#include "testing/support/temp_dir.h"
#include "tests/gateway_with_sandbox.h"

namespace ostrel {
namespace {

using test::Must;

constexpr std::string_view kOwner = test::kQuickStartOwner;

using MainRoadProcessTest = test::GatewayWithSandbox;

TEST_F(MainRoadProcessTest, ATextGoesBothWays) {
  const std::string channel = LinkChannel("phone");

  const test::RawResponse sent = Must(test::CallApi(
      gateway_port_, "POST", "/api/messaging/messages/text",
      fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"hello from the gateway"}})",
                  channel, kContact)));
  ASSERT_EQ(sent.status, 201) << sent.body;
  const std::string sent_id = test::StringField(sent, "messageId");
  // Every device of the contact decrypted its own copy.
  const test::RawResponse inbox = InboxOnceRead(sent_id);
  EXPECT_EQ(inbox.body, fmt::format(R"([{{"id":"{}","from":"15550100:4@s.whatsapp.net",)"
                                    R"("chat":"15550100@s.whatsapp.net",)"
                                    R"("text":"hello from the gateway",)"
                                    R"("message":{{"conversation":"hello from the gateway"}},)"
                                    R"("devices":[0,1]}}])"
                                    "\n",
                                    sent_id));
  EXPECT_TRUE(test::Eventually([&] { return StoredTimes(sent_id) == 1; }));

  test::RawConnection stream = Must(test::RawConnection::Open(gateway_port_));
  ASSERT_OK(stream.Send(fmt::format(
      "GET /api/events HTTP/1.1\r\nHost: localhost\r\nX-Owner-Id: {}\r\n\r\n", kOwner)));
  ASSERT_EQ(Must(stream.ReadHead()).status, 200);
  const std::string received_id = ContactWrites("hello from the contact");
  const std::string events = Must(stream.ReadUntil("hello from the contact"));
  EXPECT_TRUE(events.contains(R"("name":"integration.channel_message.received")")) << events;
  EXPECT_TRUE(events.contains(R"("messageId":")" + received_id + "\"")) << events;
  EXPECT_TRUE(test::Eventually([&] { return StoredTimes(received_id) == 1; }));
  EXPECT_EQ(*Must(db_->QueryRow<std::string>(
                {},
                "SELECT direction || ' ' || sender_remote_id FROM gateway_messages "
                "WHERE platform_message_id = ?1",
                received_id)),
            "RECEIVED 4915550001@s.whatsapp.net");
}

// The phone shares its app-state key with each device it links, as a phone does, so chat actions
// work at once: the phone takes the patch only when its MACs and hash check out.
// A note to the account's own chat, by its number or its JID, goes to the account's other devices
// as the copy that one device sends the others: the phone reads it, under the own chat. Another
// person's chat is written to as before.
TEST_F(MainRoadProcessTest, ANoteToTheOwnChatReachesThePhone) {
  const std::string channel = LinkChannel("phone");
  const auto send = [&](std::string_view remote, std::string_view text) {
    return Must(test::CallApi(
        gateway_port_, "POST", "/api/messaging/messages/text",
        fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"{}"}})", channel, remote, text)));
  };
  for (const std::string_view remote : {"15550100", "15550100@s.whatsapp.net"}) {
    SCOPED_TRACE(remote);
    const test::RawResponse sent = send(remote, fmt::format("note to {}", remote));
    ASSERT_EQ(sent.status, 201) << sent.body;
    const std::string id = test::StringField(sent, "messageId");
    const test::RawResponse read =
        Must(test::CallApi(sandbox_port_, "GET", fmt::format("/inbox?user=15550100&id={}", id)));
    ASSERT_EQ(read.status, 200) << read.body;
    const json::Value inbox = Must(json::Parse(read.body));
    const json::Value* entry = nullptr;
    for (const json::Value& each : inbox.items()) {
      if (const json::Value* found = each.Find("id"); found && found->text() == id) entry = &each;
    }
    ASSERT_NE(entry, nullptr) << read.body;
    EXPECT_EQ(entry->Find("from")->text(), "15550100:4@s.whatsapp.net");
    EXPECT_EQ(entry->Find("chat")->text(), "15550100@s.whatsapp.net");
    EXPECT_EQ(entry->Find("text")->text(), fmt::format("note to {}", remote));
    EXPECT_TRUE(test::Eventually([&] { return StoredTimes(id) == 1; }));
  }
  const test::RawResponse to_contact = send(kContact, "and to a contact");
  ASSERT_EQ(to_contact.status, 201) << to_contact.body;
  EXPECT_EQ(InboxOnceRead(test::StringField(to_contact, "messageId")).status, 200);
}

TEST_F(MainRoadProcessTest, ChatActionsWorkOnceLinked) {
  const std::string channel = LinkChannel("phone");
  for (const std::string_view action : {"pin", "unpin"}) {
    const test::RawResponse answer = Must(
        test::CallApi(gateway_port_, "POST", fmt::format("/api/channel/remotes/{}", action),
                      fmt::format(R"({{"channelId":"{}","remoteId":"{}"}})", channel, kContact)));
    EXPECT_EQ(answer.status, 204) << action << ": " << answer.body;
  }
}

// The README's quick start, step by step: the chat is in the channel's list from the phone's
// address book, and the pin, which names it as stored, reaches its row.
TEST_F(MainRoadProcessTest, TheQuickStartLeavesTheChatPinned) {
  const std::string channel = LinkChannel("phone");
  const test::RawResponse sent = Must(test::CallApi(
      gateway_port_, "POST", "/api/messaging/messages/text",
      fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"hello"}})", channel, kContact)));
  ASSERT_EQ(sent.status, 201) << sent.body;
  EXPECT_EQ(InboxOnceRead(test::StringField(sent, "messageId")).status, 200);
  ContactWrites("hi back");
  const std::string chat = fmt::format("{}@s.whatsapp.net", kContact);
  const test::RawResponse pin =
      Must(test::CallApi(gateway_port_, "POST", "/api/channel/remotes/pin",
                         fmt::format(R"({{"channelId":"{}","remoteId":"{}"}})", channel, chat)));
  EXPECT_EQ(pin.status, 204) << pin.body;
  const auto row = [&] {
    return Must(db_->QueryRow<std::string>(
                    {},
                    "SELECT name || ' ' || (pinned_at IS NOT NULL) FROM gateway_remotes "
                    "WHERE remote_id = ?1",
                    chat))
        .value_or("no row");
  };
  EXPECT_TRUE(test::Eventually([&] { return row() == "Ada 1"; })) << row();
  const test::RawResponse presence = Must(
      test::CallApi(gateway_port_, "PUT", fmt::format("/api/channel/channels/{}/presence", channel),
                    R"({"presence":"AVAILABLE"})"));
  EXPECT_EQ(presence.status, 204) << presence.body;
}

// The contact's delivery receipts reach the rows of the sent messages: the service acknowledges
// a message before the contact's devices read it, so a receipt never comes before the gateway
// has stored the send it answers.
TEST_F(MainRoadProcessTest, SentTextsGetTheirDeliveredTime) {
  const std::string channel = LinkChannel("phone");
  std::vector<std::string> sent_ids;
  for (int i = 0; i < 5; ++i) {
    const test::RawResponse sent =
        Must(test::CallApi(gateway_port_, "POST", "/api/messaging/messages/text",
                           fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"text {}"}})",
                                       channel, kContact, i)));
    ASSERT_EQ(sent.status, 201) << sent.body;
    sent_ids.push_back(test::StringField(sent, "messageId"));
  }
  for (const std::string& id : sent_ids) {
    EXPECT_TRUE(test::Eventually([&] {
      return *Must(db_->QueryRow<std::int64_t>(
                 {},
                 "SELECT COUNT(*) FROM gateway_messages WHERE platform_message_id = ?1 AND "
                 "direction = 'SENT' AND delivered_at IS NOT NULL",
                 id)) == 1;
    })) << id;
  }
}

// Input no address or connection can carry is refused or fails alone, and leaves the channel,
// its later sends and the gateway's memory as they were.
TEST_F(MainRoadProcessTest, OversizedInputLeavesTheChannelAndTheMemoryAsTheyWere) {
  const std::string channel = LinkChannel("phone");
  const auto text = [&](std::string_view body) {
    return Must(test::CallApi(gateway_port_, "POST", "/api/messaging/messages/text",
                              fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"{}"}})",
                                          channel, kContact, body)));
  };
  ASSERT_EQ(text("warm-up").status, 201);
  const double before = test::ResidentMiB(gateway_->pid());

  const std::string huge(9 << 20, '1');
  struct Case {
    std::string method, path, fields;
  };
  const Case refused[] = {
      {"POST", "/api/channel/remotes/archive", ""},
      {"POST", "/api/channel/remotes/mute", ""},
      {"DELETE", "/api/messaging/messages/delete", R"(,"messageId":"3EB0")"},
      {"POST", "/api/messaging/messages/audio", R"(,"audioUrl":"data:audio/ogg;base64,AAAA")"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const Case& each : refused) {
      const test::RawResponse answer = Must(test::CallApi(
          gateway_port_, each.method, each.path,
          fmt::format(R"({{"channelId":"{}","remoteId":"{}"{}}})", channel, huge, each.fields)));
      EXPECT_EQ(answer.status, 400) << each.path;
      EXPECT_EQ(test::StringField(answer, "code"), "VALIDATION_FAILED") << each.path;
    }
    // A text that no frame of the connection can hold to every device is the caller's to shorten.
    const test::RawResponse too_large = text(std::string(9 << 20, 'x'));
    EXPECT_EQ(test::StringField(too_large, "code"), "MESSAGE_TOO_LONG") << too_large.body;
  }

  const test::RawResponse after = text("right after");
  ASSERT_EQ(after.status, 201) << after.body;
  EXPECT_EQ(InboxOnceRead(test::StringField(after, "messageId")).status, 200);
  // Each oversized request held some tens of MiB while it was handled; none of it stays.
  if (test::kResidentMemoryTellsWhatIsFreed) {
    EXPECT_LT(test::ResidentMiB(gateway_->pid()), before + 8) << "from " << before << " MiB";
  }
}

TEST_F(MainRoadProcessTest, TwoChannelsShareThePhone) {
  const std::string first = LinkChannel("first");
  const std::string second = LinkChannel("second");
  const std::string id = ContactWrites("to both");
  EXPECT_TRUE(test::Eventually([&] { return StoredTimes(id) == 2; }));
  std::vector<std::string> sent_ids;
  for (const std::string& channel : {first, second}) {
    const test::RawResponse sent =
        Must(test::CallApi(gateway_port_, "POST", "/api/messaging/messages/text",
                           fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"from {}"}})",
                                       channel, kContact, channel)));
    EXPECT_EQ(sent.status, 201) << sent.body;
    // The channel's own copy is stored by it, and the other channel gets it as one of its own.
    const std::string sent_id = test::StringField(sent, "messageId");
    EXPECT_TRUE(test::Eventually([&] { return StoredTimes(sent_id) == 2; })) << sent_id;
    sent_ids.push_back(sent_id);
  }
  for (const std::string& sent_id : sent_ids) {
    EXPECT_EQ(InboxOnceRead(sent_id).status, 200);
  }
  const test::RawResponse inbox =
      Must(test::CallApi(sandbox_port_, "GET", fmt::format("/inbox?user={}", kContact)));
  EXPECT_TRUE(inbox.body.contains("15550100:4@s.whatsapp.net")) << inbox.body;
  EXPECT_TRUE(inbox.body.contains("15550100:5@s.whatsapp.net")) << inbox.body;
}

TEST_F(MainRoadProcessTest, TheSandboxSaysWhatARequestLacks) {
  struct Case {
    std::string method, path, body;
    int status;
  };
  const Case cases[] = {
      {"POST", "/scan", R"({"code":""})", 400},
      {"POST", "/scan", R"({"code":"ref,a,b,c"})", 422},
      {"POST", "/send", R"({"from":"4915550001","text":"nobody is linked"})", 409},
      {"POST", "/send", R"({"from":"+4915550001","text":"x"})", 400},
      {"POST", "/send", R"({"from":"15550100","text":"the account itself"})", 400},
      {"POST", "/send", R"({"from":"4915550001"})", 400},
      {"POST", "/send", R"({"from":"4915550001","image":"not base64!"})", 400},
      {"GET", "/inbox?user=alice", "", 400},
      {"GET", "/inbox?user=4915550009", "", 200},
      {"GET", "/inbox", "", 400},
      {"GET", "/unknown", "", 404},
  };
  // A device that is still pairing is showing codes, so that a scan has a session to answer.
  const test::RawResponse created = Must(test::CallApi(
      gateway_port_, "POST", "/api/channel/channels/whatsapp", R"({"name":"pairing"})"));
  ASSERT_OK(test::CallApi(
      gateway_port_, "POST",
      fmt::format("/api/channel/channels/{}/connect", test::StringField(created, "id"))));
  for (const Case& each : cases) {
    const test::RawResponse answer =
        Must(test::CallApi(sandbox_port_, each.method, each.path, each.body));
    EXPECT_EQ(answer.status, each.status)
        << each.method << " " << each.path << " " << each.body << ": " << answer.body;
  }
}

// The sandbox keeps what the gateway has not acknowledged and delivers it again when the channel
// logs in anew; the gateway stores each message once, whenever it was killed.
TEST_F(MainRoadProcessTest, AMessageSurvivesTheGatewayBeingKilledBeforeItsAcknowledgement) {
  LinkChannel("phone");
  std::vector<std::string> ids;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 8; ++i) ids.push_back(ContactWrites(fmt::format("round {} #{}", round, i)));
    gateway_->Kill();  // most likely in the middle of them
    for (int i = 0; i < 4; ++i)
      ids.push_back(ContactWrites(fmt::format("offline {} #{}", round, i)));
    StartGateway();
  }
  for (const std::string& id : ids) {
    EXPECT_TRUE(test::Eventually([&] { return StoredTimes(id) == 1; })) << id;
  }
  EXPECT_EQ(*Must(db_->QueryRow<std::int64_t>(
                {}, "SELECT COUNT(*) FROM gateway_messages WHERE direction = 'RECEIVED'")),
            static_cast<std::int64_t>(ids.size()));
}

// SIGKILL at moments the seed picks while texts go both ways (OSTREL_FAULT_ROUNDS kills, 6 by
// default). Afterwards the database is sound, the channel is linked again, every send the API
// answered 201 reached the contact, every text the contact wrote is stored once and told to the
// daemon once, nothing is stored or told twice, and the sessions still decrypt both ways.
TEST_F(MainRoadProcessTest, KilledAtAnyMomentOfTwoWayTrafficItLosesAndDoublesNothing) {
  std::mt19937_64 random = test::SeededRandom();
  const char* rounds_text = std::getenv("OSTREL_FAULT_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::atoi(rounds_text) : 6;
  const std::string channel = LinkChannel("phone");
  const auto send = [&](std::string_view text) {
    auto sent = test::CallApi(gateway_port_, "POST", "/api/messaging/messages/text",
                              fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"{}"}})",
                                          channel, kContact, text));
    return sent && sent->status == 201 ? test::StringField(*sent, "messageId") : "";
  };
  std::vector<std::string> answered;  // sends answered 201
  std::vector<std::string> written;   // what the contact wrote
  // The stored status says "CONNECTED" from before the kill until the restarted gateway reconnects
  // the channel, a few seconds after it starts: the first send that is answered 201 tells.
  const auto linked = [&](int round) {
    return test::Eventually(
        [&] {
          std::string id = send(fmt::format("back {}", round));
          if (id.empty()) return false;
          answered.push_back(std::move(id));
          return true;
        },
        60s);
  };
  for (int round = 0; round < rounds; ++round) {
    std::atomic<bool> stop{false};
    std::thread contact([&, round] {
      for (int i = 0; !stop; ++i) {
        written.push_back(ContactWrites(fmt::format("contact {} #{}", round, i)));
        std::this_thread::sleep_for(20ms);
      }
    });
    std::thread sender([&, round] {
      for (int i = 0; !stop; ++i) {
        if (std::string id = send(fmt::format("gateway {} #{}", round, i)); !id.empty()) {
          answered.push_back(std::move(id));
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 900));
    gateway_->Kill();
    stop = true;
    contact.join();
    sender.join();
    StartGateway();
    ASSERT_TRUE(linked(round)) << "round " << round << ": " << gateway_->log();
  }

  std::printf("%d kills: %zu sends answered 201, %zu texts written by the contact\n", rounds,
              answered.size(), written.size());
  ASSERT_FALSE(answered.empty());
  // Each look reads the inbox and the table once, so that the check grows with the sends, not
  // with their square. The contact reads a message just after the service has acknowledged it,
  // and the gateway stores a text just after it arrives: the last of either may still be on its
  // way at the first look.
  std::set<std::string> unread(answered.begin(), answered.end());
  EXPECT_TRUE(test::Eventually([&] {
    const test::RawResponse inbox =
        Must(test::CallApi(sandbox_port_, "GET", fmt::format("/inbox?user={}", kContact)));
    const json::Value entries = Must(json::Parse(inbox.body));
    for (const json::Value& entry : entries.items()) {
      if (const json::Value* id = entry.Find("id")) unread.erase(std::string(id->text()));
    }
    return unread.empty();
  }));
  for (const std::string& id : unread) ADD_FAILURE() << id << " was answered 201";
  std::map<std::string, std::int64_t> stored;
  const auto all_stored_once = [&] {
    stored.clear();
    auto rows = Must(db_->Query<std::string, std::int64_t>(
        {}, "SELECT platform_message_id, COUNT(*) FROM gateway_messages GROUP BY 1"));
    for (auto& [id, count] : rows) stored.emplace(std::move(id), count);
    return std::ranges::all_of(written, [&](const std::string& id) {
      const auto found = stored.find(id);
      return found != stored.end() && found->second == 1;
    });
  };
  EXPECT_TRUE(test::Eventually(all_stored_once));
  for (const std::string& id : written) {
    const auto found = stored.find(id);
    EXPECT_EQ(found == stored.end() ? 0 : found->second, 1) << id;
  }
  EXPECT_EQ(*Must(db_->QueryRow<std::int64_t>(
                {},
                "SELECT COUNT(*) FROM (SELECT 1 FROM gateway_messages GROUP BY channel_id, "
                "platform_message_id HAVING COUNT(*) > 1)")),
            0);
  ExpectEachToldOnce(written, answered);
  // The sessions survived: one more text each way.
  const std::string last_sent = send("after the kills");
  ASSERT_FALSE(last_sent.empty());
  EXPECT_EQ(InboxOnceRead(last_sent).status, 200);
  const std::string last_written = ContactWrites("after the kills too");
  EXPECT_TRUE(test::Eventually([&] { return StoredTimes(last_written) == 1; }));
  EXPECT_EQ(*Must(db_->QueryRow<std::string>({}, "PRAGMA integrity_check")), "ok");
}

}  // namespace
}  // namespace ostrel
