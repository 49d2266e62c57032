// Two clients write to each other at once through a small stand-in for the service, which loses
// connections and mangles ciphertexts now and then. Every message must arrive exactly once, with
// the sessions of both sides in use by sending, receiving and retry answers at the same time.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "tamsel/messaging/message_receiver.h"
#include "tamsel/messaging/message_sender.h"
#include "tamsel/messaging/retry_receipts.h"
#include "tamsel/messaging/test_devices.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {
namespace {

using messaging_test::PhoneJID;

// A thousand per direction makes each fault recur: by FaultFor, 27 messages are dropped before
// delivery, 24 after it and 33 are mangled, the same numbers for both senders.
constexpr int kMessagesEachWay = 1000;

// What the service does to the n-th message of a sender.
enum class Fault { kNone, kDropBeforeDelivery, kDropAfterDelivery, kMangle };

// The first matching rule wins, so a message has one fault at most. For example, 264 leaves 5
// modulo 37 and also 3 modulo 29: it is dropped before delivery and never mangled, so its resend
// arrives intact.
Fault FaultFor(int n) {
  if (n % 37 == 5) return Fault::kDropBeforeDelivery;  // only the resend arrives
  if (n % 41 == 7) return Fault::kDropAfterDelivery;   // the resend arrives a second time
  if (n % 29 == 3) return Fault::kMangle;              // the recipient asks for it again
  return Fault::kNone;
}

// Skips the two-character prefix, so "A-0042" gives 42; std::stoi reads base ten despite the
// leading zeros. A prefix of another length would shift the fault schedule or make std::stoi
// throw.
int IndexOf(const std::string& id) { return std::stoi(id.substr(2)); }

// Both clients live in one process and reach each other only through Route. Each Peer's mutex
// guards its inbox and its waiting sends, mutex_ guards the counters of both, and route_mutex_
// keeps a client from being destroyed while a node is on its way to it.
class TwoClientsTest : public messaging_test::DevicesTest {
 protected:
  // One client: its own locks, caches and parts, and a thread that handles what the service
  // hands it, one node at a time, as the connection's node handling does.
  struct Peer {
    Peer(TwoClientsTest& test, JID jid)
        : test(test),
          jid(jid),
          device(test.Paired(jid)),
          recent([device = device] { return device->EventBuf(); }),
          encryptor(*device, locks,
                    [&test](const Context&, const std::vector<JID>& devices) {
                      std::map<JID, PreKeyBundle> bundles;
                      for (const JID& wanted : devices) {
                        bundles[wanted] = test.BundleOf(*test.peers_.at(wanted), wanted);
                      }
                      return bundles;
                    },
                    Logger(), {}),
          decryptor(*device, locks, Logger(), {.enable_decrypted_event_buffer = true}),
          sender(*device, Transport(),
                 {.get_user_devices =
                      [&test](const Context&, const std::vector<JID>& users) {
                        // One device per user, so a message to a bare account address ends up
                        // encrypted for the single device that Route looks for.
                        std::vector<JID> devices;
                        devices.reserve(users.size());
                        for (const JID& user : users) devices.push_back(test.DeviceOf(user));
                        return Result<std::vector<JID>>(devices);
                      }},
                 {}, recent, encryptor, locks, nullptr, Logger(), {}),
          retries(
              *device, recent, [device = device] { return device->EventBuf(); }, encryptor, locks,
              {.send_node = [this](const Context&, const Node& node) -> Result<void> {
                // The member has to be named through this: a bare "test" would be the
                // constructor's parameter, which the lambda does not capture.
                this->test.Route(*this, node);
                return {};
              }},
              {}, Logger()),
          receiver(
              *device, decryptor, locks, activity,
              {.send_node = [this](const Context&, const Node& node) -> Result<void> {
                 this->test.Route(*this, node);
                 return {};
               },
               .on_message =
                   [this](const MessageEvent& event) {
                     this->test.Record(received, event.info.id);
                     return Handled::kTaken;
                   },
               .on_undecryptable =
                   [this](const events::UndecryptableMessage&) {
                     ++undecryptable;
                     return false;
                   },
               .send_retry_receipt =
                   [this](const Context& ctx, const Node& node, const MessageInfo& info,
                          bool identity) { retries.SendRetryReceipt(ctx, node, info, identity); }},
              Logger(), {.enable_decrypted_event_buffer = true}),
          handler([this](std::stop_token stop) { HandleNodes(stop); }) {}

    // The handler is joined before any member is destroyed, because it may be inside receiver or
    // retries. Nodes still in the inbox are handled first, so the parts must stay usable until the
    // join returns.
    ~Peer() {
      handler.request_stop();
      inbox_changed.notify_all();
      handler.join();
    }

    // Runs while sender is being constructed, before mutex, waiters and sent exist. The lambdas
    // may therefore only store this here and touch those members when called later. For one id,
    // wait_response has to come before send_node_and_get_data, whose waiters.at(id) throws
    // otherwise.
    MessageTransport Transport() {
      return {.wait_response =
                  [this](const std::string& id) {
                    const std::lock_guard lock(mutex);
                    return waiters[id] = std::make_shared<OneShot<Node>>();
                  },
              .cancel_response =
                  [this](const std::string& id) {
                    const std::lock_guard lock(mutex);
                    waiters.erase(id);
                  },
              .send_node_and_get_data = [this](const Context&, const Node& node) -> Result<Bytes> {
                const std::string id = std::get<std::string>(node.attrs.at("id"));
                const Fault fault = FaultFor(IndexOf(id));
                // Routing comes before the sender's answer, so the other client can already be
                // handling the message, and its receipt can be on the way back, while this send
                // still waits.
                if (fault != Fault::kDropBeforeDelivery) test.Route(*this, node);
                std::shared_ptr<OneShot<Node>> waiter;
                {
                  // Taken only after Route has returned, since Route locks the recipient's mutex.
                  // Holding this one across it would let two simultaneous sends wait for each
                  // other's mutex forever.
                  const std::lock_guard lock(mutex);
                  sent[id] = node;
                  waiter = waiters.at(id);
                  waiters.erase(id);
                }
                const bool dropped =
                    fault == Fault::kDropBeforeDelivery || fault == Fault::kDropAfterDelivery;
                // A lost connection shows up as an "xmlstreamend" node in place of the
                // acknowledgement, which leads the sender to resend. Both kinds of drop look alike
                // from here; only the recipient sees whether the first copy got through.
                waiter->Set(dropped ? MakeNode("xmlstreamend") : Ack(id));
                return ToBytes(id);
              },
              .resend = [this](const Context&, const std::string& id, const Bytes&, const Node&,
                               Duration) -> Result<Node> {
                // The node is copied out under the lock and routed without it, for the same reason
                // as in the first send. For message 5 this is the only copy to arrive; for message
                // 7 it is the second, which the recipient must not report again.
                Node node;
                {
                  const std::lock_guard lock(mutex);
                  node = sent.at(id);
                }
                test.Route(*this, node);
                return Ack(id);
              }};
    }

    static Node Ack(const std::string& id) {
      return MakeNode("ack", {{"id", id}, {"t", std::string("1700000000")}});
    }

    // Only queues the node, so nothing is handled on the sending thread. A client that answers
    // while handling a node just adds to the other's inbox and never re-enters its own handling.
    void Deliver(Node node) {
      {
        const std::lock_guard lock(mutex);
        inbox.push_back(std::move(node));
      }
      inbox_changed.notify_one();
    }

    void HandleNodes(std::stop_token stop) {
      while (true) {
        Node node;
        {
          std::unique_lock lock(mutex);
          // The wait returns the predicate's value once a stop is requested, so the loop ends only
          // when the inbox is empty as well. The lock is released before the node is handled,
          // which lets the other client go on delivering.
          if (!inbox_changed.wait(lock, stop, [&] { return !inbox.empty(); })) return;
          node = std::move(inbox.front());
          inbox.pop_front();
        }
        if (node.tag == "message") {
          receiver.HandleEncryptedMessage({}, node);
        } else if (node.tag == "receipt") {
          // A retry receipt asks for a message again and must not count as a delivery. Message 3
          // would otherwise risk a count of two: one for the request and one for the receipt that
          // follows the retry answer.
          HandleReceiptNode(
              {}, node, {.id = jid}, false,
              {.send_node = [](const Context&, const Node&) -> Result<void> { return {}; },
               .dispatch =
                   [this](const Event& event) {
                     const auto& receipt = std::get<events::Receipt>(event);
                     if (receipt.type != receipt_type::kRetry) {
                       for (const std::string& id : receipt.message_ids) test.Record(delivered, id);
                     }
                     return false;
                   },
               .on_retry =
                   [this](const Receipt& receipt, const Node& retry) {
                     retries.TryHandleRetryReceipt(receipt, retry);
                   }},
              Logger());
        }
      }
    }

    TwoClientsTest& test;
    const JID jid;
    std::shared_ptr<Device> device;
    // One set of locks for encryptor, decryptor, sender, retries and receiver: the sending thread
    // and the handler thread work on the same sessions, and this is what they share to keep apart.
    SessionLocks locks;
    RecentMessages recent;
    DeviceEncryptor encryptor;
    MessageDecryptor decryptor;
    ReceiptActivity activity;
    MessageSender sender;
    RetryReceipts retries;
    MessageReceiver receiver;

    std::mutex mutex;
    std::condition_variable_any inbox_changed;
    std::deque<Node> inbox;                                         // guarded by mutex
    std::map<std::string, std::shared_ptr<OneShot<Node>>> waiters;  // guarded by mutex
    std::map<std::string, Node> sent;                               // guarded by mutex
    std::map<std::string, int> received;   // guarded by the test's mutex: events per message
    std::map<std::string, int> delivered;  // guarded by the test's mutex: receipts per message
    // Atomic because the handler thread counts while the test's thread reads it without a lock.
    std::atomic<int> undecryptable{0};
    std::jthread handler;  // last: it uses everything above
  };

  // With two accounts of one device each, any user other than Alice's resolves to Bob.
  JID DeviceOf(const JID& user) const { return user.user == alice_.user ? alice_ : bob_; }

  // What the service makes of a node one client sends: messages and receipts reach the other
  // client from the sender's address; acknowledgements end here.
  void Route(Peer& from, const Node& node) {
    // Shared, so both clients can route at the same time, and held to the end of the function: the
    // destructor's exclusive lock then waits for deliveries in progress before it closes the
    // route.
    const std::shared_lock open(route_mutex_);
    if (closed_ || (node.tag != "message" && node.tag != "receipt")) return;
    const JID to = std::get<JID>(node.attrs.at("to"));
    Peer& recipient = to.user == alice_.user ? *alice : *bob;
    // Works on a copy, since the sender keeps its node for a possible resend. The "t" added below
    // gives way to one the node already has.
    AttrMap attrs = node.attrs;
    attrs.erase("to");
    attrs.insert_or_assign("from", from.jid);
    attrs.try_emplace("t", std::string("1700000000"));
    const std::string id = std::get<std::string>(attrs.at("id"));
    if (node.tag == "receipt") {
      recipient.Deliver(MakeNode("receipt", std::move(attrs), node.content));
      return;
    }
    // A send carries one "enc" per device inside "participants"; a retry answer carries its one
    // "enc" directly.
    Node enc;
    if (const auto [participants, found] = node.GetOptionalChildByTag({"participants"}); found) {
      for (const Node& device : participants->GetChildren()) {
        if (std::get<JID>(device.attrs.at("jid")) == recipient.jid)
          enc = device.GetChildren().at(0);
      }
    } else {
      enc = node.GetChildByTag({"enc"});
    }
    ASSERT_EQ(enc.tag, "enc") << node.XMLString();
    const bool retry_answer = enc.attrs.contains("count");
    // A retry answer is let through by its "count", because it carries the id of the message it
    // repeats. Without that test, message 3 would be mangled again on each answer and never
    // arrive.
    if (!retry_answer && FaultFor(IndexOf(id)) == Fault::kMangle) {
      Bytes& ciphertext = std::get<Bytes>(enc.content);
      // XOR with a non-zero value always changes the byte and keeps the length. Only the copy in
      // enc is changed, not the sender's node.
      ciphertext[ciphertext.size() / 2] ^= 0x5a;
    }
    recipient.Deliver(MakeNode("message", std::move(attrs), std::vector<Node>{std::move(enc)}));
  }

  // The counts belong to a Peer but are guarded by mutex_, so that the test can look at all four
  // maps under a single lock.
  void Record(std::map<std::string, int>& counts, const std::string& id) {
    {
      const std::lock_guard lock(mutex_);
      ++counts[id];
    }
    progressed_.notify_all();
  }

  // Sends one after another, each waiting for its response. The ids are chosen here, not
  // generated, because the fault of a message is derived from its number.
  void SendAll(Peer& from, const JID& to, const std::string& prefix) {
    for (int n = 0; n < kMessagesEachWay; ++n) {
      WAWebProtobufsE2E::Message message;
      message.set_conversation(fmt::format("message {} from {}", n, from.jid));
      const std::string id = fmt::format("{}{:04}", prefix, n);
      auto [response, sent] = from.sender.SendMessage({}, to, message, {.id = id});
      ASSERT_TRUE(sent.has_value()) << id << ": " << sent.error().text();
    }
  }

  ~TwoClientsTest() override {
    // Each client's background work may still write to the other; from here on nothing arrives.
    {
      const std::unique_lock close(route_mutex_);
      closed_ = true;
    }
    // A client's handler may still call Route while it drains its inbox. Route tests closed_
    // before it dereferences either pointer, so it does not matter that one client is already
    // gone.
    bob.reset();
    alice.reset();
  }

  const JID alice_ = PhoneJID("1", 1), bob_ = PhoneJID("2", 1);
  std::shared_mutex route_mutex_;
  bool closed_ = false;  // guarded by route_mutex_
  std::mutex mutex_;
  std::condition_variable_any progressed_;
  // The clients come after the addresses, mutexes and counters because constructing a Peer starts
  // a thread that can use them.
  std::unique_ptr<Peer> alice = std::make_unique<Peer>(*this, alice_);
  std::unique_ptr<Peer> bob = std::make_unique<Peer>(*this, bob_);
};

TEST_F(TwoClientsTest, AThousandMessagesEachWayArriveOnceThroughDropsAndRetries) {
  {
    // Both threads are joined at the end of this block, so every send has returned before the wait
    // for the remaining deliveries begins.
    std::jthread alice_sends([&] { SendAll(*alice, bob_.ToNonAD(), "A-"); });
    std::jthread bob_sends([&] { SendAll(*bob, alice_.ToNonAD(), "B-"); });
  }
  // The sizes count distinct ids, so a message that arrives twice does not show here; the counts
  // are compared with one afterwards. The caller must hold mutex_.
  const auto complete = [&] {
    return std::ssize(alice->received) == kMessagesEachWay &&
           std::ssize(bob->received) == kMessagesEachWay &&
           std::ssize(alice->delivered) == kMessagesEachWay &&
           std::ssize(bob->delivered) == kMessagesEachWay;
  };
  {
    // Only a guard against a hang: the exchange itself takes seconds.
    std::unique_lock lock(mutex_);
    progressed_.wait_for(lock, std::chrono::minutes(4), complete);
    ASSERT_TRUE(complete()) << "Alice received " << alice->received.size() << ", Bob received "
                            << bob->received.size() << "; receipts: Alice "
                            << alice->delivered.size() << ", Bob " << bob->delivered.size();
  }
  const auto expect_once = [](const std::map<std::string, int>& counts, const std::string& who) {
    for (const auto& [id, count] : counts) EXPECT_EQ(count, 1) << who << " got " << id;
  };
  expect_once(alice->received, "Alice");
  expect_once(bob->received, "Bob");
  // Each mangled message failed once and came again as a retry answer.
  int mangled = 0;
  // Counted through FaultFor, not by division: 35 numbers below 1000 leave 3 modulo 29, but 264
  // and 786 fall under the earlier rules, which leaves 33.
  for (int n = 0; n < kMessagesEachWay; ++n) mangled += FaultFor(n) == Fault::kMangle;
  EXPECT_EQ(alice->undecryptable.load(), mangled);
  EXPECT_EQ(bob->undecryptable.load(), mangled);
  ASSERT_OK(alice->retries.WaitIdle({}));
  ASSERT_OK(bob->retries.WaitIdle({}));
}

}  // namespace
}  // namespace ostrel::tamsel
