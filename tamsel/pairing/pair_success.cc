/*
 * Turns the phone's signed answer to a QR code into a stored device identity. CheckPairSuccess
 * opens the answer layer by layer, first the HMAC, then the account's signature, and signs it with
 * the device's own key without changing the device. StorePairing takes that result, fills in the
 * device and writes it in one transaction; on failure it goes through UndoPairing, which callers
 * can also use when a later step fails. Failures on the way to a stored pairing are built by
 * PairFailure, so the caller finds both a kind to match and the reply to send.
 */
#include "tamsel/pairing/pair_success.h"

#include "base/digest.h"
#include "tamsel/crypto/keys.h"
#include "tamsel/proto/codec.h"
#include "tamsel/types/service.h"
#include "waAdv/WAAdv.pb.h"

namespace ostrel::tamsel {
namespace {

// The reply is attached as a detail and the kind as a cause, so one error can be asked for either.
// With a cause, its text is appended to the message and the cause itself is linked too.
Error PairFailure(const ErrorKind& kind, std::string_view what, PairReply reply,
                  const std::optional<Error>& cause = std::nullopt) {
  std::string text(what);
  if (cause) text = fmt::format("{}: {}", what, cause->text());
  Error error = Error::WithDetail(std::move(text), reply).CausedBy(Error(kind));
  return cause ? error.CausedBy(*cause) : error;
}

constexpr PairReply kInternalError{500, "internal-error"};

Bytes Serialize(const std::string& bytes) { return ToBytes(bytes); }

// Protobuf returns an empty string for a field that was not sent, so missing keys and signatures
// come through as empty bytes; VerifyAccountSignature then rejects them by length.
SignedDeviceIdentity FromSchema(const WAAdv::ADVSignedDeviceIdentity& identity) {
  return {.details = Serialize(identity.details()),
          .account_signature_key = Serialize(identity.accountsignaturekey()),
          .account_signature = Serialize(identity.accountsignature()),
          .device_signature = Serialize(identity.devicesignature())};
}

}  // namespace

// Standard Base64 has no comma in its alphabet, so the commas split the text unambiguously as long
// as the reference contains none.
std::string MakeQRData(const Device& device, std::string_view ref) {
  return fmt::format("{},{},{},{}", ref, Base64(device.noise_key.pub),
                     Base64(device.identity_key.pub), Base64(device.adv_secret_key));
}

bool VerifyAccountSignature(const SignedDeviceIdentity& identity,
                            const ByteArray<32>& identity_public, bool hosted) {
  // Input of the wrong size is an ordinary false, not an error of its own, so the caller reports
  // it as a signature mismatch.
  const std::optional<ByteArray<32>> key = ToArray<32>(identity.account_signature_key);
  if (!key || identity.account_signature.size() != 64) return false;
  // The signed bytes are the two-byte prefix, the details exactly as received and the 32-byte key,
  // in that order: 10 bytes of details give a message of 44. Re-encoding the details could change
  // their bytes and break a valid signature.
  const Bytes message =
      Concat({hosted ? kAdvHostedAccountSignaturePrefix : kAdvAccountSignaturePrefix,
              identity.details, identity_public});
  return VerifyXEdDSA(*key, message, identity.account_signature);
}

ByteArray<64> GenerateDeviceSignature(const SignedDeviceIdentity& identity,
                                      const KeyPair& identity_key) {
  // Covers the account's key as well, so the identity passed in must still hold it; the copy with
  // the key cleared would give another signature.
  const Bytes message = Concat({kAdvDeviceSignaturePrefix, identity.details, identity_key.pub,
                                identity.account_signature_key});
  return SignXEdDSA(identity_key.priv, message);
}

Result<CheckedIdentity> CheckPairSuccess(const Device& device, ByteView device_identity) {
  const Result<WAAdv::ADVSignedDeviceIdentityHMAC> container =
      Decode<WAAdv::ADVSignedDeviceIdentityHMAC>(device_identity);
  if (!container) {
    return Fail(PairFailure(kErrPairProto,
                            "failed to parse device identity container in pair success message",
                            kInternalError, container.error()));
  }
  // Two separate flags say "hosted". The container's account type selects the HMAC input here,
  // while the device type inside the details selects the signature's prefix further down; either
  // can be set without the other.
  const bool hosted_account = container->accounttype() == WAAdv::HOSTED;
  const ByteArray<32> hmac =
      hosted_account ? HmacSha256(device.adv_secret_key,
                                  {kAdvHostedAccountSignaturePrefix, container->details()})
                     : HmacSha256(device.adv_secret_key, {ByteView(container->details())});
  // Compared before the inner identity is decoded, so nothing in the details is parsed until it is
  // known to come from a holder of the ADV secret. The comparison's time does not depend on where
  // the bytes differ.
  if (!ConstantTimeEqual(hmac, container->hmac())) {
    device.log.Warnf("Invalid HMAC from pair success message");
    return Fail(PairFailure(kErrPairInvalidDeviceIdentityHMAC,
                            kErrPairInvalidDeviceIdentityHMAC.text(), {401, "hmac-mismatch"}));
  }

  const Result<WAAdv::ADVSignedDeviceIdentity> signed_identity =
      Decode<WAAdv::ADVSignedDeviceIdentity>(container->details());
  if (!signed_identity) {
    return Fail(PairFailure(kErrPairProto,
                            "failed to parse signed device identity in pair success message",
                            kInternalError, signed_identity.error()));
  }
  const Result<WAAdv::ADVDeviceIdentity> details =
      Decode<WAAdv::ADVDeviceIdentity>(signed_identity->details());
  if (!details) {
    return Fail(PairFailure(kErrPairProto,
                            "failed to parse device identity details in pair success message",
                            kInternalError, details.error()));
  }

  CheckedIdentity checked{.account = FromSchema(*signed_identity),
                          .key_index = details->keyindex()};
  const bool hosted_device = details->devicetype() == WAAdv::HOSTED;
  if (!VerifyAccountSignature(checked.account, device.identity_key.pub, hosted_device)) {
    return Fail(PairFailure(kErrPairInvalidDeviceSignature, kErrPairInvalidDeviceSignature.text(),
                            {401, "signature-mismatch"}));
  }
  // Signed only after the account's signature has been verified, and then put in place of whatever
  // device signature the message carried.
  const ByteArray<64> device_signature =
      GenerateDeviceSignature(checked.account, device.identity_key);
  checked.account.device_signature = ToBytes(device_signature);
  // The optional can be dereferenced because VerifyAccountSignature has already made the same
  // conversion and returned false when it failed.
  checked.main_device_identity = *ToArray<32>(checked.account.account_signature_key);

  // Starts from the decoded message, so the details and the account's signature go back unchanged;
  // only the device signature is set and the account's key removed.
  WAAdv::ADVSignedDeviceIdentity self_signed = *signed_identity;
  self_signed.set_devicesignature(ToString(device_signature));
  self_signed.clear_accountsignaturekey();
  const Result<std::string> encoded = Encode(self_signed);
  if (!encoded) {
    return Fail(PairFailure(kErrPairProto, "failed to marshal self-signed device identity",
                            kInternalError, encoded.error()));
  }
  checked.self_signed = ToBytes(*encoded);
  return checked;
}

Result<void> UndoPairing(const Context& ctx, Device& device) {
  // Stays a success when there is no row to delete. A failed deletion is returned only at the end,
  // after the record has been cleared anyway. The deletion has to come before the identity is
  // emptied, since HasID depends on it.
  Result<void> removed;
  if (device.HasID()) removed = device.Container()->DeleteDevice(ctx, device);
  device.SetIdentity({});
  // Detached: the stores of the removed row must not be written to, and the next save attaches
  // the stores of whatever JID the device then has.
  device.SetAllStores(nullptr);
  return removed;
}

Result<void> StorePairing(const Context& ctx, Device& device, const PairedDevice& paired,
                          const CheckedIdentity& identity) {
  // Checked before the device is touched, so this failure needs no undoing.
  if (paired.id.IsEmpty()) {
    return Fail(
        PairFailure(kErrPairDatabase, "pair success message has no device JID", kInternalError));
  }
  // Set in memory before the transaction because SavePaired writes what the record holds. A
  // rollback does not reset the record; the failure path below does that.
  device.SetIdentity({.id = paired.id,
                      .lid = paired.lid,
                      .account = identity.account,
                      .platform = paired.platform,
                      .business_name = paired.business_name});
  // The row and the phone's identity key, which a contact's first message needs, land together:
  // a crash leaves either a whole pairing or none.
  const Result<void> stored =
      device.Container()->Transact(ctx, [&](const Context& tx) -> Result<void> {
        // Saved before Identities() is used: a record that was unpaired has its stores detached,
        // and saving attaches those of the new JID.
        if (const Result<void> saved = device.SavePaired(tx); !saved) {
          return Fail(PairFailure(kErrPairDatabase, "failed to save device store", kInternalError,
                                  saved.error()));
        }
        // The phone is the LID's device 0; before the account has a LID, the phone number's.
        JID main_device = paired.lid.IsEmpty() ? paired.id.ToNonAD() : paired.lid.ToNonAD();
        // For a LID of user 77 and device 4 the key is filed under device 0, at the address
        // "77_1:0".
        main_device.device = 0;
        if (const Result<void> trusted = device.Identities()->PutIdentity(
                tx, main_device.SignalAddress(), identity.main_device_identity);
            !trusted) {
          return Fail(PairFailure(kErrPairDatabase, "failed to store main device identity",
                                  kInternalError, trusted.error()));
        }
        return {};
      });
  if (!stored) {
    (void)UndoPairing(ctx, device);
    // Errors made inside the transaction already carry a reply and keep their more exact text.
    // Others, such as a transaction that cannot begin or commit, are wrapped so that the caller
    // finds a reply there too.
    if (stored.error().As<PairReply>() != nullptr) return stored;
    // The transaction itself failed: nothing of it is stored.
    return Fail(PairFailure(kErrPairDatabase, "failed to save device store", kInternalError,
                            stored.error()));
  }

  // Outside the transaction: the LID map is shared by every device of the store and takes its
  // own lock around its writes. The login as the new device stores the pair again.
  if (paired.lid.server == kLidServer && paired.id.server == kUserServer) {
    // A failure here is logged and the pairing stands, because the device row and the phone's key
    // are already committed.
    if (const Result<void> mapped = device.LIDs()->PutLIDMapping(ctx, paired.lid, paired.id);
        !mapped) {
      device.log.Errorf("Failed to store LID-PN mapping for {} -> {}: {}", paired.lid, paired.id,
                        mapped.error());
    }
  }
  return {};
}

}  // namespace ostrel::tamsel
