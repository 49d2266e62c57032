/*
 * Does the cryptography and node building for linking a device by a code typed on the phone; it
 * sends nothing and keeps no state. GenerateCompanionEphemeralKey makes the code and a key pair
 * whose public half is encrypted under that code, and CompanionHello puts the result in the first
 * request. PairingRefOf takes the reference from the reply, which the caller keeps with the code
 * and key pair. When the phone answers, FinishCodePairing checks that reference, combines both
 * sides' keys and returns the new secret with the request that lets the phone derive it too.
 */
#include "tamsel/pairing/phone_code.h"

#include <cctype>

#include "base/cipher.h"
#include "base/digest.h"
#include "base/random.h"
#include "tamsel/crypto/cipher.h"
#include "tamsel/types/service.h"

namespace ostrel::tamsel {
namespace {

// Salt, IV and encrypted public key: 32 + 16 + 32 = 80 bytes.
constexpr std::size_t kWrappedKeySize = 80;
constexpr std::string_view kKeyBundleInfo = "link_code_pairing_key_bundle_encryption_key";
constexpr std::string_view kAdvSecretInfo = "adv_secret";

// Eight characters of five bits each, the first from the top of the first byte.
std::string LinkingCode(const ByteArray<5>& bytes) {
  // The five bytes fill the low 40 bits. The loop below takes the lowest five bits first, so it
  // writes from the last character back: a first byte of 0x08 (00001000) gives code[0] the
  // alphabet's entry 1.
  std::uint64_t bits = 0;
  for (const std::uint8_t byte : bytes) bits = (bits << 8) | byte;
  std::string code(8, ' ');
  for (int i = 7; i >= 0; --i, bits >>= 5)
    code[static_cast<std::size_t>(i)] = kLinkingBase32[bits & 31];
  return code;
}

// The code holds just 40 random bits, so the iterations make each guess at it costly. Both sides
// need the same code and salt to reach the same 32-byte key.
Bytes LinkKey(std::string_view code, ByteView salt) {
  return Pbkdf2Sha256(code, salt, kLinkingCodeIterations, 32);
}

// A missing child and one whose content is not bytes give the same error. The view refers to the
// parent's content, so the parent must outlive it.
Result<ByteView> ChildBytes(const Node& parent, std::string_view tag, std::string_view in) {
  const auto [child, found] = parent.GetOptionalChildByTag({tag});
  const std::optional<ByteView> bytes = found ? child->BytesContent() : std::nullopt;
  if (!bytes) return Fail(MakeElementMissingError(std::string(tag), std::string(in)));
  return *bytes;
}

Node BytesNode(std::string tag, ByteView bytes) {
  return MakeNode(std::move(tag), {}, ToBytes(bytes));
}

}  // namespace

CompanionEphemeralKey GenerateCompanionEphemeralKey() {
  CompanionEphemeralKey key{.key_pair = NewKeyPair(),
                            .linking_code = LinkingCode(RandomArray<5>())};
  // The salt and IV are fresh for each code and travel unencrypted before the key, since the phone
  // needs them to undo the encryption.
  const ByteArray<32> salt = RandomArray<32>();
  const ByteArray<16> iv = RandomArray<16>();
  // The key and IV sizes are right, so this cannot fail.
  const Bytes encrypted = *Aes256Ctr(LinkKey(key.linking_code, salt), iv, key.key_pair.pub);
  key.wrapped = Concat({salt, iv, encrypted});
  return key;
}

// Drops everything but digits: "+49 170 12345" becomes "4917012345", while "0170 1234567" is
// refused for its leading zero. The length check comes first, so front() never sees an empty
// string.
Result<std::string> PhoneNumberDigits(std::string_view phone) {
  std::string digits;
  for (const char c : phone) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() < 7) return Fail(kErrPhoneNumberTooShort);
  if (digits.front() == '0') return Fail(kErrPhoneNumberIsNotInternational);
  return digits;
}

// substr throws for a code shorter than four characters; generated codes have eight.
std::string FormatLinkingCode(std::string_view code) {
  return fmt::format("{}-{}", code.substr(0, 4), code.substr(4));
}

Node CompanionHello(const JID& jid, const CompanionEphemeralKey& key,
                    const ByteArray<32>& noise_public, bool show_push_notification, int client_type,
                    std::string_view client_display_name) {
  return MakeNode(
      "link_code_companion_reg",
      {{"jid", jid},
       {"stage", std::string("companion_hello")},
       {"should_show_push_notification", std::string(show_push_notification ? "true" : "false")}},
      std::vector<Node>{
          BytesNode("link_code_pairing_wrapped_companion_ephemeral_pub", key.wrapped),
          BytesNode("companion_server_auth_key_pub", noise_public),
          MakeNode("companion_platform_id", {}, std::to_string(client_type)),
          MakeNode("companion_platform_display", {}, std::string(client_display_name)),
          BytesNode("link_code_pairing_nonce", Bytes{0}),
      });
}

Result<std::string> PairingRefOf(const Node& response) {
  const auto [ref, found] =
      response.GetOptionalChildByTag({"link_code_companion_reg", "link_code_pairing_ref"});
  if (!found) {
    return Fail(
        MakeElementMissingError("link_code_pairing_ref", "code link registration response"));
  }
  const std::optional<ByteView> bytes = ref->BytesContent();
  if (!bytes) {
    return Fail("unexpected type {} in content of link_code_pairing_ref tag",
                ContentTypeName(ref->content));
  }
  return ToString(*bytes);
}

Result<CompanionFinish> FinishCodePairing(const Node& notification,
                                          const std::optional<PhoneLinking>& pending,
                                          const KeyPair& identity_key) {
  const auto [registration, found] =
      notification.GetOptionalChildByTag({"link_code_companion_reg"});
  if (!found) return Fail(MakeElementMissingError("link_code_companion_reg", "notification"));
  if (!pending) return Fail("received code pair notification without a pending pairing");
  // A reference that is missing or not bytes matches no pairing either.
  const auto [ref_node, has_ref] = registration->GetOptionalChildByTag({"link_code_pairing_ref"});
  const std::optional<ByteView> ref = has_ref ? ref_node->BytesContent() : std::nullopt;
  // A second PairPhone call replaces the pending pairing, so an answer to the earlier code stops
  // here.
  if (!ref || AsText(*ref) != pending->pairing_ref) {
    return Fail("pairing ref mismatch in code pair notification");
  }
  TRY_ASSIGN(
      const ByteView wrapped,
      ChildBytes(*registration, "link_code_pairing_wrapped_primary_ephemeral_pub", "notification"));
  // Keeps the slices below in range: salt at 0 to 31, IV at 32 to 47, key at 48 to 79.
  if (wrapped.size() < kWrappedKeySize) {
    return Fail("unexpected length of link_code_pairing_wrapped_primary_ephemeral_pub: {}",
                wrapped.size());
  }
  TRY_ASSIGN(const ByteView primary_identity,
             ChildBytes(*registration, "primary_identity_pub", "notification"));
  // Anything but a Curve25519 key would feed a short or long "key" to the agreement below.
  const std::optional<ByteArray<32>> primary_identity_key = ToArray<32>(primary_identity);
  if (!primary_identity_key) {
    return Fail("unexpected length of primary_identity_pub: {}", primary_identity.size());
  }

  // Goes both into the sealed bundle and into the final derivation, so the phone can compute the
  // same secret.
  const ByteArray<32> adv_secret_input = RandomArray<32>();
  const ByteArray<32> bundle_salt = RandomArray<32>();
  const ByteArray<12> bundle_nonce = RandomArray<12>();

  // CTR mode detects no wrong key: a different code yields 32 other bytes here, not an error.
  const Bytes link_key = LinkKey(pending->linking_code, wrapped.first(32));
  TRY_ASSIGN_PREFIX(const Bytes primary_ephemeral,
                    Aes256Ctr(link_key, wrapped.subspan(32, 16), wrapped.subspan(48, 32)),
                    "failed to create link cipher");
  TRY_ASSIGN_PREFIX(const ByteArray<32> ephemeral_shared,
                    SharedSecret(pending->key_pair.priv, *ToArray<32>(primary_ephemeral)),
                    "failed to compute ephemeral shared secret");

  const Bytes bundle_key = HkdfSha256(ephemeral_shared, bundle_salt, kKeyBundleInfo, 32);
  const Bytes bundle = Concat({identity_key.pub, primary_identity, adv_secret_input});
  TRY_ASSIGN_PREFIX(const Bytes sealed, gcmutil::Encrypt(bundle_key, bundle_nonce, bundle, {}),
                    "failed to create key bundle cipher");

  TRY_ASSIGN_PREFIX(const ByteArray<32> identity_shared,
                    SharedSecret(identity_key.priv, *primary_identity_key),
                    "failed to compute identity shared key");
  CompanionFinish finish;
  // The order of the three inputs is part of the derivation: swapping any two gives a secret that
  // the phone does not share.
  const Bytes adv_secret = HkdfSha256(Concat({ephemeral_shared, identity_shared, adv_secret_input}),
                                      {}, kAdvSecretInfo, 32);
  finish.adv_secret = *ToArray<32>(adv_secret);
  // The bundle's salt and nonce precede the sealed data in the clear, because the phone needs them
  // to derive the bundle key and open it.
  finish.request = MakeNode("link_code_companion_reg",
                            {{"jid", pending->jid}, {"stage", std::string("companion_finish")}},
                            std::vector<Node>{
                                BytesNode("link_code_pairing_wrapped_key_bundle",
                                          Concat({bundle_salt, bundle_nonce, sealed})),
                                BytesNode("companion_identity_public", identity_key.pub),
                                BytesNode("link_code_pairing_ref", *ref),
                            });
  return finish;
}

}  // namespace ostrel::tamsel
