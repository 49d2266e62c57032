#include "tamsel/messaging/message_decryptor.h"

#include <gtest/gtest.h>

#include "tamsel/connection/errors.h"
#include "tamsel/messaging/test_devices.h"

namespace ostrel::tamsel {
namespace {

using messaging_test::PhoneJID;
using ostrel::test::Must;

class MessageDecryptorTest : public messaging_test::DevicesTest {
 protected:
  const JID alice_ = PhoneJID("1", 1), bob_ = PhoneJID("2", 1);
  std::shared_ptr<Device> alice_device_ = Paired(alice_);
  std::shared_ptr<Device> bob_device_ = Paired(bob_);
  DeviceEncryptor alice_encryptor_ = Encryptor(*alice_device_);

  Node EncryptTo(std::string_view text) {
    auto encrypted =
        Must(alice_encryptor_.EncryptForDevices({}, {bob_}, "M", ToBytes(text), {}, {}));
    return encrypted.participants.at(0).GetChildren().at(0);
  }
  static bool PreKey(const Node& enc) {
    return std::get<std::string>(enc.Attrs.at("type")) == "pkmsg";
  }
};

TEST_F(MessageDecryptorTest, DecryptsInOrderAndRefusesARepeat) {
  MessageDecryptor decryptor(*bob_device_, locks_, Logger(), {});
  const Node first = EncryptTo("one");
  const Node second = EncryptTo("two");
  auto one = decryptor.DecryptDM({}, first, alice_, PreKey(first), Time());
  ASSERT_OK(one);
  EXPECT_EQ(one->plaintext, ToBytes("one"));
  EXPECT_FALSE(one->ciphertext_hash.has_value());
  auto two = decryptor.DecryptDM({}, second, alice_, PreKey(second), Time());
  ASSERT_OK(two);
  EXPECT_EQ(two->plaintext, ToBytes("two"));

  Node tampered = EncryptTo("three");
  std::get<Bytes>(tampered.Content).back() ^= 1;
  EXPECT_FALSE(decryptor.DecryptDM({}, tampered, alice_, PreKey(tampered), Time()).has_value());
  Node text_content = first;
  text_content.Content = std::string("not bytes");
  EXPECT_EQ(test::ErrorText(decryptor.DecryptDM({}, text_content, alice_, true, Time())),
            "message content is not a byte slice");
}

TEST_F(MessageDecryptorTest, TheBufferGivesTheSamePlaintextUntilHandled) {
  MessageDecryptor decryptor(*bob_device_, locks_, Logger(),
                             {.enable_decrypted_event_buffer = true});
  const Node enc = EncryptTo("kept");
  auto first = decryptor.DecryptDM({}, enc, alice_, PreKey(enc), Time::FromUnix(9));
  ASSERT_OK(first);
  ASSERT_TRUE(first->ciphertext_hash.has_value());
  EXPECT_EQ(*first->ciphertext_hash,
            CiphertextHash(*enc.BytesContent(), {"prekey", alice_.String()}));
  auto again = decryptor.DecryptDM({}, enc, alice_, PreKey(enc), Time::FromUnix(9));
  ASSERT_OK(again);
  EXPECT_EQ(again->plaintext, ToBytes("kept"));

  Must(bob_device_->EventBuf()->ClearBufferedEventPlaintext({}, *first->ciphertext_hash));
  EXPECT_TRUE(test::FailsWith(decryptor.DecryptDM({}, enc, alice_, PreKey(enc), Time()),
                              kEventAlreadyProcessed));
}

}  // namespace
}  // namespace ostrel::tamsel
