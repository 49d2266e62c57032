#include "tamsel/pairing/phone_code.h"

#include <gtest/gtest.h>

#include "base/cipher.h"
#include "base/digest.h"
#include "tamsel/crypto/cipher.h"
#include "tamsel/types/service.h"
#include "testing/support/assertions.h"
#include "testing/support/must.h"

namespace ostrel::tamsel {
namespace {

using ostrel::test::Must;

TEST(PhoneCodeTest, PhoneNumbersAreTheirDigits) {
  EXPECT_EQ(Must(PhoneNumberDigits("+1 (555) 123-4567")), "15551234567");
  EXPECT_EQ(Must(PhoneNumberDigits("1234567")), "1234567");
  EXPECT_TRUE(ostrel::test::FailsWith(PhoneNumberDigits("123456"), kErrPhoneNumberTooShort));
  EXPECT_TRUE(
      ostrel::test::FailsWith(PhoneNumberDigits("+0 123 4567"), kErrPhoneNumberIsNotInternational));
}

// The phone's half of the exchange, as far as the companion's half must agree with it.
struct Phone {
  // Unwraps the companion's key with the code the user typed.
  Bytes Unwrap(ByteView wrapped, std::string_view code) const {
    const Bytes key = Pbkdf2Sha256(code, wrapped.first(32), kLinkingCodeIterations, 32);
    return *Aes256Ctr(key, wrapped.subspan(32, 16), wrapped.subspan(48));
  }

  Node Answer(const PhoneLinking& linking, std::size_t wrapped_size = 80) const {
    const ByteArray<32> salt{1};
    const ByteArray<16> iv{2};
    const Bytes key = Pbkdf2Sha256(linking.linking_code, salt, kLinkingCodeIterations, 32);
    Bytes wrapped = Concat({salt, iv, *Aes256Ctr(key, iv, ephemeral.pub)});
    wrapped.resize(wrapped_size, 0xEE);
    return MakeNode(
        "notification", {},
        std::vector<Node>{
            MakeNode("link_code_companion_reg", {},
                     std::vector<Node>{
                         MakeNode("link_code_pairing_ref", {}, ToBytes(linking.pairing_ref)),
                         MakeNode("link_code_pairing_wrapped_primary_ephemeral_pub", {}, wrapped),
                         MakeNode("primary_identity_pub", {}, ToBytes(identity.pub)),
                     })});
  }

  KeyPair ephemeral = NewKeyPair();
  KeyPair identity = NewKeyPair();
};

class CodePairingTest : public ::testing::Test {
 protected:
  CompanionEphemeralKey key_ = GenerateCompanionEphemeralKey();
  PhoneLinking linking_{.jid = NewJID("15551234567", kUserServer),
                        .key_pair = key_.key_pair,
                        .linking_code = key_.linking_code,
                        .pairing_ref = "ref-1"};
  KeyPair identity_ = NewKeyPair();
  Phone phone_;
};

TEST_F(CodePairingTest, TheCodeUnwrapsTheCompanionKey) {
  const std::string shown = FormatLinkingCode(key_.linking_code);
  ASSERT_EQ(shown.size(), 9u);
  EXPECT_EQ(shown[4], '-');
  for (const char c : key_.linking_code) EXPECT_TRUE(kLinkingBase32.contains(c)) << c;
  EXPECT_EQ(key_.wrapped.size(), 80u);
  EXPECT_EQ(phone_.Unwrap(key_.wrapped, key_.linking_code), ToBytes(key_.key_pair.pub));

  const Node hello =
      CompanionHello(linking_.jid, key_, ByteArray<32>{5}, true, 1, "Chrome (Linux)");
  EXPECT_EQ(std::get<std::string>(hello.attrs.at("stage")), "companion_hello");
  EXPECT_EQ(hello.GetChildren().size(), 5u);
  const Node answer =
      MakeNode("iq", {},
               std::vector<Node>{MakeNode(
                   "link_code_companion_reg", {},
                   std::vector<Node>{MakeNode("link_code_pairing_ref", {}, ToBytes("ref-1"))})});
  EXPECT_EQ(Must(PairingRefOf(answer)), "ref-1");
  EXPECT_FALSE(PairingRefOf(MakeNode("iq")));
}

TEST_F(CodePairingTest, BothSidesDeriveTheSameSecret) {
  for (const std::size_t wrapped_size : {80u, 96u}) {
    const CompanionFinish finish =
        Must(FinishCodePairing(phone_.Answer(linking_, wrapped_size), linking_, identity_));

    // What the phone does with the finish request.
    const Node& request = finish.request;
    const ByteView bundle =
        *request.GetChildByTag({"link_code_pairing_wrapped_key_bundle"}).BytesContent();
    const ByteArray<32> ephemeral_shared =
        Must(SharedSecret(phone_.ephemeral.priv, key_.key_pair.pub));
    const Bytes bundle_key = HkdfSha256(ephemeral_shared, bundle.first(32),
                                        "link_code_pairing_key_bundle_encryption_key", 32);
    const Bytes plain =
        Must(gcmutil::Decrypt(bundle_key, bundle.subspan(32, 12), bundle.subspan(44), {}));
    ASSERT_EQ(plain.size(), 96u);
    EXPECT_TRUE(Equal(ByteView(plain).first(32), identity_.pub));
    EXPECT_TRUE(Equal(ByteView(plain).subspan(32, 32), phone_.identity.pub));
    const ByteArray<32> identity_shared = Must(SharedSecret(phone_.identity.priv, identity_.pub));
    const Bytes adv_secret =
        HkdfSha256(Concat({ephemeral_shared, identity_shared, ByteView(plain).subspan(64)}), {},
                   "adv_secret", 32);
    EXPECT_TRUE(Equal(adv_secret, finish.adv_secret));
    EXPECT_EQ(std::get<std::string>(request.attrs.at("stage")), "companion_finish");
  }
}

TEST_F(CodePairingTest, AnswersThatDoNotFitChangeNothing) {
  PhoneLinking other = linking_;
  other.pairing_ref = "ref-2";
  EXPECT_EQ(ostrel::test::ErrorText(FinishCodePairing(phone_.Answer(other), linking_, identity_)),
            "pairing ref mismatch in code pair notification");
  EXPECT_EQ(ostrel::test::ErrorText(FinishCodePairing(phone_.Answer(linking_), {}, identity_)),
            "received code pair notification without a pending pairing");
  EXPECT_EQ(
      ostrel::test::ErrorText(FinishCodePairing(phone_.Answer(linking_, 79), linking_, identity_)),
      "unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: 79");
  EXPECT_EQ(
      ostrel::test::ErrorText(FinishCodePairing(MakeNode("notification"), linking_, identity_)),
      "missing <link_code_companion_reg> element in notification");

  Node short_identity = phone_.Answer(linking_);
  auto& children =
      std::get<std::vector<Node>>(std::get<std::vector<Node>>(short_identity.content)[0].content);
  children[2].content = Bytes(31, 1);
  EXPECT_EQ(ostrel::test::ErrorText(FinishCodePairing(short_identity, linking_, identity_)),
            "unexpected length of primary_identity_pub: 31");

  // A reference that is missing matches no pairing either.
  Node no_ref = phone_.Answer(linking_);
  auto& registration =
      std::get<std::vector<Node>>(std::get<std::vector<Node>>(no_ref.content)[0].content);
  registration.erase(registration.begin());
  EXPECT_EQ(ostrel::test::ErrorText(FinishCodePairing(no_ref, linking_, identity_)),
            "pairing ref mismatch in code pair notification");
}

}  // namespace
}  // namespace ostrel::tamsel
