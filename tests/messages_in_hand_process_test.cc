// The gateway process keeping received texts in hand while its database cannot take them: for
// longer than it keeps them before letting them go and reconnecting, three times over, and while
// another program holds the database's lock with a hundred contacts' texts in hand. Each text is
// stored once, in the order its contact wrote, and none fails to decrypt.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/sql/connection.h"
#include "base/time.h"
#include "testing/support/eventually.h"
#include "testing/support/gateway_api.h"
#include "testing/support/must.h"
#include "tests/gateway_with_sandbox.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

class MessagesInHandTest : public test::GatewayWithSandbox {
 protected:
  // Texts left past this are let go for a reconnection; the gateway's own is 10 minutes.
  void BeforeGatewayStarts() override { env_["TAMSEL_REDELIVERY_GIVE_UP"] = "2"; }

  // `from` writes `text`; returns its id.
  std::string Writes(std::string_view from, std::string_view text) {
    const test::RawResponse sent = test::Must(test::CallApi(
        sandbox_port_, "POST", "/send", fmt::format(R"({{"from":"{}","text":"{}"}})", from, text)));
    EXPECT_EQ(sent.status, 200) << sent.body;
    return test::StringField(sent, "id");
  }

  // The ids of the received texts stored so far, in the order they were stored, and how often
  // each.
  std::vector<std::string> StoredInOrder() {
    std::vector<std::string> ids;
    for (std::string& id : test::Must(db_->Query<std::string>(
             {},
             "SELECT platform_message_id FROM gateway_messages WHERE direction = 'RECEIVED' "
             "ORDER BY rowid"))) {
      ids.push_back(std::move(id));
    }
    return ids;
  }

  // Every text in `written` (each contact's, in the order written) is stored once, in that
  // order for each contact.
  void ExpectStoredOnceInOrder(const std::map<std::string, std::vector<std::string>>& written) {
    const std::vector<std::string> stored = StoredInOrder();
    std::map<std::string, int> times;
    for (const std::string& id : stored) ++times[id];
    for (const auto& [contact, ids] : written) {
      std::vector<std::string> in_order;
      for (const std::string& id : stored) {
        if (std::ranges::find(ids, id) != ids.end()) in_order.push_back(id);
      }
      EXPECT_EQ(in_order, ids) << contact;
      for (const std::string& id : ids) EXPECT_EQ(times[id], 1) << contact << " " << id;
    }
  }

  bool AllStored(const std::map<std::string, std::vector<std::string>>& written) {
    const std::vector<std::string> stored = StoredInOrder();
    return std::ranges::all_of(written, [&](const auto& contact) {
      return std::ranges::all_of(contact.second, [&](const std::string& id) {
        return std::ranges::count(stored, id) == 1;
      });
    });
  }

  std::string Status(const std::string& channel) {
    const auto answer =
        test::CallApi(gateway_port_, "GET", fmt::format("/api/channel/channels/{}", channel));
    return answer ? test::StringField(*answer, "status") : answer.error().text();
  }
};

// The database refuses the texts' rows (as a full disk would) for longer than the client keeps
// them in hand and three reconnections for them, while two contacts keep writing. Once it takes
// rows again, every text is stored once, in the order written, within a minute, none failing to
// decrypt, and the channel stays linked with no new login.
TEST_F(MessagesInHandTest, TextsRefusedPastThreeReconnectionsAreStoredOnceTheDatabaseWrites) {
  const std::string channel = LinkChannel("phone");
  const std::string_view contacts[] = {kContact, "4915550002"};
  std::map<std::string, std::vector<std::string>> written;
  const auto write_round = [&](int round) {
    for (const std::string_view contact : contacts) {
      written[std::string(contact)].push_back(
          Writes(contact, fmt::format("{} #{}", contact, round)));
    }
  };
  RefuseOutboxRows("refuse_received", "NEW.name = 'channel.message_received'");
  int round = 0;
  const Stopwatch outage;
  while (Count(gateway_->log(), "Reconnected so that") < 3 && outage.Elapsed() < 90s) {
    write_round(round++);
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(Count(gateway_->log(), "Reconnected so that"), 3) << gateway_->log();
  for (int i = 0; i < 10; ++i) {  // past the give-up time once more
    write_round(round++);
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(Count(gateway_->log(), "Reconnected so that"), 3) << "none past the third";
  AcceptOutboxRows("refuse_received");
  const Stopwatch since_writable;
  EXPECT_TRUE(test::Eventually([&] { return AllStored(written); }, 1min)) << gateway_->log();
  std::printf("%d rounds of texts from two contacts, all stored %.1f s after the database wrote\n",
              round, std::chrono::duration<double>(since_writable.Elapsed()).count());
  ExpectStoredOnceInOrder(written);
  const std::string log = gateway_->log();
  EXPECT_EQ(Count(log, "Error decrypting message"), 0);
  EXPECT_EQ(Count(log, "Reconnected so that"), 3) << "no login needed";
  EXPECT_EQ(Status(channel), "CONNECTED");
}

// A hundred contacts' texts are in hand (their rows refused) when another program takes the
// database's write lock, so that each attempt at one waits out the busy time-out; meanwhile every
// contact writes again. Once the lock is gone every text is stored once, each contact's in the
// order written, none failing to decrypt.
TEST_F(MessagesInHandTest, ALockHeldWhileAHundredSendersAreInHandKeepsEveryTextInOrder) {
  constexpr int kContacts = 100;
  LinkChannel("phone");
  const auto contact = [](int i) { return fmt::format("4915560{:03}", i); };
  std::map<std::string, std::vector<std::string>> written;
  RefuseOutboxRows("refuse_received", "NEW.name = 'channel.message_received'");
  for (int i = 0; i < kContacts; ++i) {
    written[contact(i)].push_back(Writes(contact(i), fmt::format("{} #0", contact(i))));
  }
  ASSERT_TRUE(
      test::Eventually([&] { return Count(gateway_->log(), "Handler for") >= kContacts; }, 2min))
      << gateway_->log();
  {
    auto writer = test::Must(sql::Connection::Open({}, {.path = dir_ / "ostrel.db"}));
    test::Must(writer->Exec({}, "BEGIN IMMEDIATE"));
    test::Must(writer->Exec({}, "DROP TRIGGER refuse_received"));
    for (int i = 0; i < kContacts; ++i) {
      written[contact(i)].push_back(Writes(contact(i), fmt::format("{} #1", contact(i))));
    }
    std::this_thread::sleep_for(20s);  // a few attempts, each waiting out the busy time-out
    test::Must(writer->Exec({}, "COMMIT"));
  }
  EXPECT_TRUE(test::Eventually([&] { return AllStored(written); }, 3min)) << gateway_->log();
  ExpectStoredOnceInOrder(written);
  const std::string log = gateway_->log();
  EXPECT_EQ(Count(log, "Error decrypting message"), 0);
  std::printf(
      "%d contacts: %d texts left at first, %d attempts that waited out the lock, %d moves of the "
      "node thread past a slow node\n",
      kContacts, Count(log, "Handler for"), Count(log, "database is locked"),
      Count(log, "in background as it's taking too long"));
}

}  // namespace
}  // namespace ostrel
