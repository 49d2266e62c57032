/*
 * Sends messages between two paired devices in one process: one side encrypts with a
 * DeviceEncryptor, and the other hands the resulting node to a MessageDecryptor and compares the
 * plaintext. The fixture supplies the devices and one encryptor, while the tests build their own
 * decryptors with the decrypted-event buffer off or on. Encrypting moves the sender's session on
 * and decrypting moves the receiver's, so the order of calls inside a test is part of what it
 * checks. The last test runs both directions at once on four threads and relies on queues to hand
 * the nodes over in order.
 */
#include "tamsel/messaging/message_decryptor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "tamsel/connection/errors.h"
#include "tamsel/messaging/test_devices.h"

namespace ostrel::tamsel {
namespace {

using messaging_test::PhoneJID;
using ostrel::test::Must;

// Members are initialised in the order of their declaration: the devices are made from the
// addresses and the encryptor from a device, so this order must stay.
class MessageDecryptorTest : public messaging_test::DevicesTest {
 protected:
  const JID alice_ = PhoneJID("1", 1), bob_ = PhoneJID("2", 1);
  std::shared_ptr<Device> alice_device_ = Paired(alice_);
  std::shared_ptr<Device> bob_device_ = Paired(bob_);
  DeviceEncryptor alice_encryptor_ = Encryptor(*alice_device_);

  // There is one recipient, so the first participant's first child is the element meant for bob_.
  // Two calls with the same text still give different ciphertexts, as the session moves on between
  // them.
  Node EncryptTo(std::string_view text) {
    auto encrypted =
        Must(alice_encryptor_.EncryptForDevices({}, {bob_}, "M", ToBytes(text), {}, {}));
    return encrypted.participants.at(0).GetChildren().at(0);
  }
  // Read from the node and not assumed by the tests, because a Signal sender goes on sending
  // pre-key messages until it has had an answer in the session.
  static bool PreKey(const Node& enc) {
    return std::get<std::string>(enc.attrs.at("type")) == "pkmsg";
  }
};

TEST_F(MessageDecryptorTest, DecryptsInOrderAndRefusesARepeat) {
  MessageDecryptor decryptor(*bob_device_, locks_, Logger(), {});
  const Node first = EncryptTo("one");
  const Node second = EncryptTo("two");
  auto one = decryptor.DecryptDM({}, first, alice_, PreKey(first), Time());
  ASSERT_OK(one);
  EXPECT_EQ(one->plaintext, ToBytes("one"));
  // No hash comes back with the buffer off, since there is no kept plaintext to clear later.
  EXPECT_FALSE(one->ciphertext_hash.has_value());
  auto two = decryptor.DecryptDM({}, second, alice_, PreKey(second), Time());
  ASSERT_OK(two);
  EXPECT_EQ(two->plaintext, ToBytes("two"));

  // One flipped bit in the last byte of an otherwise fresh message has to be enough to make
  // decryption fail.
  Node tampered = EncryptTo("three");
  std::get<Bytes>(tampered.content).back() ^= 1;
  EXPECT_FALSE(decryptor.DecryptDM({}, tampered, alice_, PreKey(tampered), Time()).has_value());
  // This reuses a message that was already decrypted, yet the expected error is about the content:
  // its variant holds a string, not Bytes, and that is found before the session is asked.
  Node text_content = first;
  text_content.content = std::string("not bytes");
  EXPECT_EQ(test::ErrorText(decryptor.DecryptDM({}, text_content, alice_, true, Time())),
            "message content is not a byte slice");
}

// The same node is decrypted three times: first by the session, then from the buffer, as the
// session can't decrypt it again, and last after the plaintext was cleared.
TEST_F(MessageDecryptorTest, TheBufferGivesTheSamePlaintextUntilHandled) {
  MessageDecryptor decryptor(*bob_device_, locks_, Logger(),
                             {.enable_decrypted_event_buffer = true});
  const Node enc = EncryptTo("kept");
  auto first = decryptor.DecryptDM({}, enc, alice_, PreKey(enc), Time::FromUnix(9));
  ASSERT_OK(first);
  ASSERT_TRUE(first->ciphertext_hash.has_value());
  // The context is the kind of element followed by the address. Without `delivered_as` that
  // address is the sender's own, here alice_.
  EXPECT_EQ(*first->ciphertext_hash,
            CiphertextHash(*enc.BytesContent(), {"prekey", alice_.String()}));
  auto again = decryptor.DecryptDM({}, enc, alice_, PreKey(enc), Time::FromUnix(9));
  ASSERT_OK(again);
  EXPECT_EQ(again->plaintext, ToBytes("kept"));

  // Clearing stands for the event having been handled. The ciphertext is still recognised
  // afterwards, so the result is kEventAlreadyProcessed and not an ordinary decryption error.
  Must(bob_device_->EventBuf()->ClearBufferedEventPlaintext({}, *first->ciphertext_hash));
  EXPECT_TRUE(test::FailsWith(decryptor.DecryptDM({}, enc, alice_, PreKey(enc), Time()),
                              kEventAlreadyProcessed));
}

// A delivery may name the sender by its number and the next one by its LID, while decryption
// uses a third address: the plaintext kept at the first delivery is found at the second, under
// the address that delivery names as the sender's other one, and the session is not touched.
TEST_F(MessageDecryptorTest, ThePlaintextKeptUnderOneAddressOfTheSenderIsFoundUnderTheOther) {
  MessageDecryptor decryptor(*bob_device_, locks_, Logger(),
                             {.enable_decrypted_event_buffer = true});
  const JID by_number = PhoneJID("11", 1);
  const JID by_lid{.user = "91", .device = 1, .server = std::string(kLidServer)};
  const Node enc = EncryptTo("kept");
  // The session used is that of alice_, but the plaintext is filed under by_number, the address
  // the delivery names.
  ASSERT_OK(decryptor.DecryptDM({}, enc, alice_, PreKey(enc), Time::FromUnix(9), &by_number));
  EXPECT_FALSE(decryptor.DecryptDM({}, enc, alice_, PreKey(enc), Time::FromUnix(9), &by_lid))
      << "under the LID alone it was never kept, and the session has moved on";
  auto again =
      decryptor.DecryptDM({}, enc, alice_, PreKey(enc), Time::FromUnix(9), &by_lid, &by_number);
  ASSERT_OK(again);
  EXPECT_EQ(again->plaintext, ToBytes("kept"));
  // The hash returned is the one the plaintext was kept under, not one made from by_lid, so a
  // caller that clears by it reaches the existing entry.
  EXPECT_EQ(again->ciphertext_hash,
            CiphertextHash(*enc.BytesContent(), {"prekey", by_number.String()}));
}

// Nodes in flight from one device to the other, in order.
class Wire {
 public:
  // The lock is released before the notification, so that the woken reader does not run straight
  // into a mutex still held here.
  void Push(Node node) {
    {
      const std::lock_guard lock(mutex_);
      nodes_.push_back(std::move(node));
    }
    changed_.notify_one();
  }
  // Blocks until a node is there. The predicate is tested before the first wait, so a node pushed
  // earlier is not missed. There is no timeout or close, so the number of pops must match the
  // number of pushes.
  Node Pop() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !nodes_.empty(); });
    Node node = std::move(nodes_.front());
    nodes_.pop_front();
    return node;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Node> nodes_;
};

// Each device sends and receives at the same time over the same session, which the session locks
// keep consistent: every message arrives, in order, on both sides.
TEST_F(MessageDecryptorTest, SendingAndReceivingAtOnceLoseNothing) {
  constexpr int kMessages = 150;
  DeviceEncryptor bob_encryptor = Encryptor(*bob_device_);
  MessageDecryptor alice_decryptor(*alice_device_, locks_, Logger(), {});
  MessageDecryptor bob_decryptor(*bob_device_, locks_, Logger(), {});
  // Sessions both ways first, so that each side has one current session.
  const Node hello = EncryptTo("hello");
  Must(bob_decryptor.DecryptDM({}, hello, alice_, PreKey(hello), Time()));
  // The answer goes out in the session that hello opened. If both sides began by sending, each
  // would open a session of its own.
  const Node reply = Must(bob_encryptor.EncryptForDevices({}, {alice_}, "R", ToBytes("hi"), {}, {}))
                         .participants.at(0)
                         .GetChildren()
                         .at(0);
  Must(alice_decryptor.DecryptDM({}, reply, bob_, PreKey(reply), Time()));

  Wire to_bob, to_alice;
  // One thread both encrypts and pushes for a direction, so the wire carries the nodes in the
  // order of encryption, which the final comparison needs.
  const auto sender = [&](DeviceEncryptor& encryptor, const JID& to, Wire& wire) {
    for (int i = 0; i < kMessages; ++i) {
      auto encrypted =
          encryptor.EncryptForDevices({}, {to}, "M", ToBytes(std::to_string(i)), {}, {});
      ASSERT_TRUE(encrypted.has_value() && encrypted->participants.size() == 1);
      wire.Push(encrypted->participants[0].GetChildren().at(0));
    }
  };
  const auto receiver = [&](MessageDecryptor& decryptor, const JID& from, Wire& wire,
                            std::vector<std::string>& got) {
    for (int i = 0; i < kMessages; ++i) {
      const Node enc = wire.Pop();
      auto decrypted = decryptor.DecryptDM({}, enc, from, PreKey(enc), Time());
      // A failure is recorded as its error text in the place of the plaintext. The loop goes on
      // emptying the wire, and the comparison shows which message failed and why.
      got.push_back(decrypted ? ToString(decrypted->plaintext) : decrypted.error().text());
    }
  };
  std::vector<std::string> bob_got, alice_got;
  {
    // The threads join at the end of this block, so the result vectors are complete before they
    // are compared. Each vector is written by one thread and needs no lock.
    std::jthread a([&] { sender(alice_encryptor_, bob_, to_bob); });
    std::jthread b([&] { sender(bob_encryptor, alice_, to_alice); });
    std::jthread c([&] { receiver(bob_decryptor, alice_, to_bob, bob_got); });
    std::jthread d([&] { receiver(alice_decryptor, bob_, to_alice, alice_got); });
  }
  std::vector<std::string> want;
  want.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(bob_got, want);
  EXPECT_EQ(alice_got, want);
}

}  // namespace
}  // namespace ostrel::tamsel
