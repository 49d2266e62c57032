/*
 * Plays the phone against the device's pairing code: Phone builds signed and authenticated answers
 * with a real key pair, and the tests feed them to CheckPairSuccess and StorePairing. The fixture
 * uses a database in a temporary directory, so the storage tests can read back what a success, a
 * cancelled context or a refused insert leaves behind. Each test gets a fresh device and phone,
 * but within a test the same ones are reused, which shows that a failed attempt does not spoil the
 * next.
 */
#include "tamsel/pairing/pair_success.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "tamsel/crypto/keys.h"
#include "tamsel/proto/codec.h"
#include "tamsel/store/sql/container.h"
#include "tamsel/store/sql/store_test_fixture.h"
#include "testing/support/assertions.h"
#include "waAdv/WAAdv.pb.h"

namespace ostrel::tamsel {
namespace {

using ostrel::test::Must;
using sqlstore::test::LidJID;
using sqlstore::test::PhoneJID;

// The phone's side: the signed identity it sends for a device, as the device's checks expect it.
struct Phone {
  // Builds the answer from the inside out: details, account signature, container, HMAC. The first
  // two flags set the hosted types independently; hmac_with_prefix uses the hosted HMAC input
  // while leaving the account type unset, which a device must refuse.
  Bytes PairSuccess(const Device& device, bool hosted_account = false, bool hosted_device = false,
                    bool hmac_with_prefix = false) const {
    WAAdv::ADVDeviceIdentity details;
    details.set_rawid(42);
    details.set_keyindex(3);
    if (hosted_device) details.set_devicetype(WAAdv::HOSTED);
    WAAdv::ADVSignedDeviceIdentity identity;
    identity.set_details(*Encode(details));
    identity.set_accountsignaturekey(ToString(account.pub));
    // Signed over the given device's identity key, so the answer fits that one device. The prefix
    // follows the device type, not the account type.
    const Bytes signed_part =
        Concat({hosted_device ? kAdvHostedAccountSignaturePrefix : kAdvAccountSignaturePrefix,
                identity.details(), device.identity_key.pub});
    identity.set_accountsignature(ToString(SignXEdDSA(account.priv, signed_part)));
    WAAdv::ADVSignedDeviceIdentityHMAC container;
    container.set_details(*Encode(identity));
    if (hosted_account) container.set_accounttype(WAAdv::HOSTED);
    const ByteArray<32> hmac =
        hosted_account || hmac_with_prefix
            ? HmacSha256(device.adv_secret_key,
                         {kAdvHostedAccountSignaturePrefix, container.details()})
            : HmacSha256(device.adv_secret_key, {ByteView(container.details())});
    container.set_hmac(ToString(hmac));
    return ToBytes(*Encode(container));
  }

  // Serves as the account's signing key and also as the phone's identity key that the device is
  // expected to trust afterwards.
  KeyPair account = NewKeyPair();
};

class PairSuccessTest : public ::testing::Test {
 protected:
  // The members depend on each other in this order: the pool opens in the directory, the container
  // uses the pool and the device comes from the container. Destruction runs the other way round.
  ostrel::test::TempDir dir_;
  std::unique_ptr<sql::Pool> pool_ = sqlstore::test::OpenPool(dir_);
  std::shared_ptr<sqlstore::Container> container_ =
      sqlstore::test::UpgradedContainer(*pool_, Logger());
  std::shared_ptr<Device> device_ = container_->NewDevice();
  Phone phone_;
  // Both addresses carry device 4, so finding the phone's key under device 0 proves that the
  // number was replaced, not copied.
  const PairedDevice paired_{.id = PhoneJID("100", 4),
                             .lid = LidJID("77", 4),
                             .business_name = "Shop",
                             .platform = "android"};
};

TEST_F(PairSuccessTest, TheQRCodeCarriesTheKeysAndTheSecret) {
  const std::string text = MakeQRData(*device_, "ABC");
  EXPECT_EQ(std::ranges::count(text, ','), 3);
  EXPECT_TRUE(text.starts_with("ABC," + Base64(device_->noise_key.pub) + ","));
  EXPECT_TRUE(text.ends_with("," + Base64(device_->adv_secret_key)));
}

TEST_F(PairSuccessTest, AValidIdentityIsCountersigned) {
  // All four combinations, because the HMAC and the signature choose their prefixes from different
  // flags; mixing the two up would fail in the two unequal cases.
  for (const auto& [hosted_account, hosted_device] :
       {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    const CheckedIdentity checked = Must(
        CheckPairSuccess(*device_, phone_.PairSuccess(*device_, hosted_account, hosted_device)));
    EXPECT_EQ(checked.key_index, 3u);
    EXPECT_EQ(checked.main_device_identity, phone_.account.pub);
    EXPECT_EQ(checked.account.account_signature_key, ToBytes(phone_.account.pub));
    // Put together by hand, not by GenerateDeviceSignature, so that a change in the order or
    // prefix of the signed parts is noticed.
    const Bytes signed_part = Concat({kAdvDeviceSignaturePrefix, checked.account.details,
                                      device_->identity_key.pub, phone_.account.pub});
    EXPECT_TRUE(
        VerifyXEdDSA(device_->identity_key.pub, signed_part, checked.account.device_signature));
    const auto confirmation = Must(Decode<WAAdv::ADVSignedDeviceIdentity>(checked.self_signed));
    // The confirmation must lack the account's key, although the record to be stored keeps it.
    EXPECT_FALSE(confirmation.has_accountsignaturekey());
    EXPECT_EQ(ToBytes(confirmation.devicesignature()), checked.account.device_signature);
  }
}

TEST_F(PairSuccessTest, FailuresSayWhatToAnswer) {
  struct Case {
    Bytes message;
    const ErrorKind& kind;
    int code;
    std::string_view text;
  };
  // Has keys and an ADV secret of its own, so an answer made for it fails the HMAC check on
  // device_ before any signature is looked at.
  const std::shared_ptr<Device> other = container_->NewDevice();
  // The two 0xFF bytes cannot decode: each has its continuation bit set, so the first varint never
  // ends.
  const Case cases[] = {
      {Bytes{0xFF, 0xFF}, kErrPairProto, 500, "internal-error"},
      {phone_.PairSuccess(*other), kErrPairInvalidDeviceIdentityHMAC, 401, "hmac-mismatch"},
      // The prefix belongs in the HMAC only for a hosted account.
      {phone_.PairSuccess(*device_, false, false, true), kErrPairInvalidDeviceIdentityHMAC, 401,
       "hmac-mismatch"},
  };
  for (const Case& c : cases) {
    const Result<CheckedIdentity> result = CheckPairSuccess(*device_, c.message);
    ASSERT_TRUE(ostrel::test::FailsWith(result, c.kind));
    // Must stop the test, since the next lines dereference the pointer.
    ASSERT_NE(result.error().As<PairReply>(), nullptr);
    EXPECT_EQ(result.error().As<PairReply>()->code, c.code);
    EXPECT_EQ(result.error().As<PairReply>()->text, c.text);
  }

  // Signed for another device's identity key: the HMAC is right, the signature is not.
  WAAdv::ADVSignedDeviceIdentityHMAC container =
      Must(Decode<WAAdv::ADVSignedDeviceIdentityHMAC>(phone_.PairSuccess(*other)));
  // The HMAC is computed anew under device_'s secret over unchanged details, which gets the
  // message past the first check. The account's signature inside still covers the other device's
  // identity key and so fails the second.
  container.set_hmac(
      ToString(HmacSha256(device_->adv_secret_key, {ByteView(container.details())})));
  const Result<CheckedIdentity> forged = CheckPairSuccess(*device_, ToBytes(*Encode(container)));
  EXPECT_TRUE(ostrel::test::FailsWith(forged, kErrPairInvalidDeviceSignature));
  EXPECT_EQ(forged.error().As<PairReply>()->text, "signature-mismatch");
}

TEST_F(PairSuccessTest, APairingIsStoredWholeOrNotAtAll) {
  const CheckedIdentity checked = Must(CheckPairSuccess(*device_, phone_.PairSuccess(*device_)));

  // Has a LID but no device JID. The call is refused before the record is changed, hence no ID
  // afterwards.
  const Result<void> no_jid = StorePairing({}, *device_, {.lid = LidJID("77")}, checked);
  EXPECT_TRUE(ostrel::test::FailsWith(no_jid, kErrPairDatabase));
  EXPECT_EQ(no_jid.error().As<PairReply>()->code, 500);
  EXPECT_FALSE(device_->HasID());

  // With a cancelled context the storing fails after the identity has been set in memory, so this
  // covers the path that must clear the record again.
  CancelScope cancelled;
  cancelled.Cancel();
  EXPECT_TRUE(ostrel::test::FailsWith(StorePairing(cancelled.context(), *device_, paired_, checked),
                                      kErrPairDatabase));
  EXPECT_FALSE(device_->HasID()) << "unpaired again";
  EXPECT_TRUE(Must(container_->GetAllDevices({})).empty());

  // Uses the same device and the same checked identity as the failed attempts: pairing can start
  // over without a new answer from the phone.
  ASSERT_OK(StorePairing({}, *device_, paired_, checked));
  const auto stored = Must(container_->GetDevice({}, paired_.id));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->Account()->device_signature, checked.account.device_signature);
  EXPECT_EQ(stored->GetLID(), paired_.lid);
  // Refusing a different key shows that a key is really on file at this address; accepting the
  // phone's key alone would not prove it.
  EXPECT_FALSE(Must(device_->Identities()->IsTrustedIdentity({}, "77_1:0", ByteArray<32>{9})));
  EXPECT_TRUE(Must(device_->Identities()->IsTrustedIdentity({}, "77_1:0", phone_.account.pub)));
  // The pair was stored with device 4 on both sides, yet the lookup by the bare number returns the
  // bare LID.
  EXPECT_EQ(Must(device_->LIDs()->GetLIDForPN({}, PhoneJID("100"))), LidJID("77"));

  ASSERT_OK(UndoPairing({}, *device_));
  EXPECT_TRUE(Must(container_->GetAllDevices({})).empty());
  EXPECT_FALSE(device_->HasID());

  // The phone's identity key cannot be stored: neither is the row.
  ASSERT_OK(pool_->Exec({},
                        "CREATE TRIGGER refuse BEFORE INSERT ON tamsel_identity_keys BEGIN "
                        "SELECT RAISE(ABORT, 'database or disk is full'); END"));
  // The trigger aborts the insert of the identity key, which comes after the device row in the
  // same transaction, so the row has to vanish with it.
  const Result<void> refused = StorePairing({}, *device_, paired_, checked);
  EXPECT_TRUE(ostrel::test::FailsWith(refused, kErrPairDatabase));
  // The text is that of the inner failure, which shows that StorePairing passed it on without
  // wrapping it in the general one.
  EXPECT_NE(refused.error().text().find("failed to store main device identity"), std::string::npos)
      << refused.error().text();
  EXPECT_TRUE(Must(container_->GetAllDevices({})).empty());
  EXPECT_FALSE(device_->HasID());
}

// The service hands the address of a pairing whose confirmation it never had to the next one: the
// row that pairing left, with its keys and whatever it stored under them, gives way whole.
TEST_F(PairSuccessTest, APairingTakesTheAddressOfOneThatNeverEndedWhole) {
  // Paired at the same address as device_ below, but with its own keys and secret, and never
  // undone: its row is still there when the second pairing arrives.
  const std::shared_ptr<Device> dead = container_->NewDevice();
  ASSERT_OK(
      StorePairing({}, *dead, paired_, Must(CheckPairSuccess(*dead, phone_.PairSuccess(*dead)))));
  // Data that only the first pairing has. It must not outlive that pairing, because the session
  // belongs to keys the new device does not have.
  ASSERT_OK(dead->Sessions()->PutSession({}, "55_1:2", Bytes{1, 2, 3}));

  ASSERT_OK(StorePairing({}, *device_, paired_,
                         Must(CheckPairSuccess(*device_, phone_.PairSuccess(*device_)))));
  const auto stored = Must(container_->GetDevice({}, paired_.id));
  ASSERT_NE(stored, nullptr);
  // Each key and the registration id are compared separately, so a row that was only partly
  // overwritten would be noticed.
  EXPECT_EQ(stored->noise_key.pub, device_->noise_key.pub);
  EXPECT_EQ(stored->identity_key.pub, device_->identity_key.pub);
  EXPECT_EQ(stored->signed_pre_key.pair.pub, device_->signed_pre_key.pair.pub);
  EXPECT_EQ(stored->adv_secret_key, device_->adv_secret_key);
  EXPECT_EQ(stored->registration_id, device_->registration_id);
  EXPECT_FALSE(Must(stored->Sessions()->HasSession({}, "55_1:2")));
  // The phone's key is at its address after the replacement, so clearing the old pairing did not
  // take the new one's identity with it.
  EXPECT_TRUE(Must(stored->Identities()->IsTrustedIdentity({}, "77_1:0", phone_.account.pub)));
}

}  // namespace
}  // namespace ostrel::tamsel
