#include "tamsel/store/signalstore/signal_store.h"

#include <gtest/gtest.h>

#include "tamsel/signal/record_json.h"
#include "tamsel/signal/session_builder.h"
#include "tamsel/signal/session_cipher.h"
#include "tamsel/store/sql/container.h"
#include "tamsel/store/sql/store_test_fixture.h"
#include "testing/support/assertions.h"

namespace ostrel::tamsel {
namespace {

using ostrel::test::Must;
using sqlstore::test::PhoneJID;

class SignalStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<Device> Paired(std::string user) {
    std::shared_ptr<Device> device = container_->NewDevice();
    device->SetIdentity({.id = PhoneJID(std::move(user), 1),
                         .account = SignedDeviceIdentity{.account_signature_key = Bytes(32, 3),
                                                         .account_signature = Bytes(64, 4),
                                                         .device_signature = Bytes(64, 5)}});
    Must(device->Save({}));
    return device;
  }

  signal::PreKeyBundle BundleOf(Device& device) {
    const PreKey one_time = Must(device.PreKeys()->GenOnePreKey({}));
    return {.registration_id = device.registration_id,
            .device_id = 1,
            .pre_key_id = one_time.key_id,
            .pre_key = signal::PublicKey(one_time.pair.pub),
            .signed_pre_key_id = device.signed_pre_key.key_id,
            .signed_pre_key = signal::PublicKey(device.signed_pre_key.pair.pub),
            .signed_pre_key_signature = ToBytes(*device.signed_pre_key.signature),
            .identity_key = signal::PublicKey(device.identity_key.pub)};
  }

  std::optional<Bytes> Row(Device& device, const std::string& address) {
    return Must(device.Sessions()->GetSession({}, address));
  }

  ostrel::test::TempDir dir_;
  std::unique_ptr<sql::Pool> pool_ = sqlstore::test::OpenPool(dir_);
  ostrel::test::LogCapture log_;
  std::shared_ptr<sqlstore::Container> container_ =
      sqlstore::test::UpgradedContainer(*pool_, log_.logger());
  std::shared_ptr<Device> alice_ = Paired("1");
  std::shared_ptr<Device> bob_ = Paired("2");
  const signal::Address alice_address_{"1", 1};
  const signal::Address bob_address_{"2", 1};
};

TEST_F(SignalStoreTest, WhatIsNotStoredIsEmpty) {
  DeviceSignalStore store(*alice_);
  const signal::SessionRecord record = Must(store.LoadSession({}, bob_address_));
  EXPECT_TRUE(record.fresh());
  EXPECT_FALSE(Must(store.ContainsSession({}, bob_address_)));
  EXPECT_FALSE(Must(store.LoadSignedPreKey({}, alice_->signed_pre_key.key_id + 1)));
  EXPECT_TRUE(Must(store.LoadSignedPreKey({}, alice_->signed_pre_key.key_id)));
  EXPECT_TRUE(Must(store.LoadSenderKey({}, {"group", bob_address_})).empty());
  EXPECT_FALSE(Must(store.LoadPreKey({}, 12345)));
}

TEST_F(SignalStoreTest, SessionsBetweenStoredDevices) {
  DeviceSignalStore alice(*alice_);
  DeviceSignalStore bob(*bob_);
  ASSERT_OK(signal::SessionBuilder(alice, bob_address_).Process({}, BundleOf(*bob_)));
  const auto message = Must(signal::SessionCipher(alice, bob_address_).Encrypt({}, "hello"));
  const auto parsed = Must(signal::PreKeySignalMessage::Parse(message.serialized));
  EXPECT_EQ(AsText(Must(signal::SessionCipher(bob, alice_address_).Decrypt({}, parsed))), "hello");
  EXPECT_FALSE(Must(bob_->PreKeys()->GetPreKey({}, *parsed.pre_key_id())))
      << "the one-time key is used up";
  EXPECT_TRUE(Must(bob_->Identities()->IsTrustedIdentity({}, "1:1", alice_->identity_key.pub)));
  EXPECT_TRUE(Must(signal::DecodeSessionRecord(*Row(*bob_, "1:1"))).state().Usable());
}

TEST_F(SignalStoreTest, ACacheWritesBackOnlyWhatChanged) {
  DeviceSignalStore plain(*alice_);
  ASSERT_OK(signal::SessionBuilder(plain, bob_address_).Process({}, BundleOf(*bob_)));
  ASSERT_OK(alice_->Sessions()->PutSession({}, "3:1", "not json"));
  const Bytes before = *Row(*alice_, "2:1");

  const auto prefetched = Must(SessionCache::Prefetch({}, *alice_, {"2:1", "3:1", "4:1"}));
  EXPECT_EQ(prefetched.found, (std::map<std::string, bool>{{"2:1", true}, {"4:1", false}}))
      << "the session that does not decode is left out";
  EXPECT_TRUE(log_.Contains("Failed to deserialize session address=3:1"));
  EXPECT_TRUE(ostrel::test::ErrorText(plain.LoadSession({}, {"3", 1}))
                  .starts_with("failed to deserialize session with 3:1"));

  DeviceSignalStore cached(*alice_, prefetched.cache);
  ASSERT_OK(signal::SessionCipher(cached, bob_address_).Encrypt({}, "hi"));
  EXPECT_EQ(*Row(*alice_, "2:1"), before) << "nothing is written before the flush";
  ASSERT_OK(prefetched.cache->Flush({}, *alice_));
  EXPECT_NE(*Row(*alice_, "2:1"), before);
  EXPECT_EQ(AsText(*Row(*alice_, "3:1")), "not json");
  EXPECT_FALSE(Row(*alice_, "4:1")) << "a session only read is not written";

  ASSERT_OK(alice_->Sessions()->PutSession({}, "2:1", "changed elsewhere"));
  ASSERT_OK(prefetched.cache->Flush({}, *alice_));
  EXPECT_EQ(AsText(*Row(*alice_, "2:1")), "changed elsewhere") << "a second flush writes nothing";
  EXPECT_TRUE(Must(SessionCache::Prefetch({}, *alice_, {})).found.empty());
}

}  // namespace
}  // namespace ostrel::tamsel
