/*
 * Acts as the account's phone and as the part of the service that answers logins. The constructor
 * installs handlers that answer a login with a username, offer pairing refs to one without, and
 * record a confirmed pairing. A QR pairing runs Scan() and then AwaitConfirmation(); a code
 * pairing runs from the client's companion_hello through EnterCode() to its companion_finish,
 * which OnCodePairing() answers. Both ways send their result through SendPairSuccess(). The device
 * names, the confirmed set and the state of the code exchange are shared with the handlers under
 * mutex_.
 */
#include "testing/sandbox/phone.h"

#include "base/cipher.h"
#include "base/digest.h"
#include "base/random.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/crypto/cipher.h"
#include "tamsel/proto/codec.h"
#include "waAdv/WAAdv.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace ostrel::sandbox {
namespace {

using tamsel::MakeNode;

constexpr ByteArray<2> kAccountSignaturePrefix{6, 0};
// Both sides must stretch the code with the same count; with another one here, EnterCode() would
// unwrap a wrong key from a right code.
constexpr std::uint32_t kCodeIterations = 131'072;

std::string Text(std::string_view text) { return std::string(text); }

Bytes CodeKey(std::string_view code, ByteView salt) {
  return Pbkdf2Sha256(code, salt, kCodeIterations, 32);
}

}  // namespace

// The handlers capture this, so the phone has to outlive the sandbox's sessions. app_state_ gets
// the account's LID without its device number, read from the member because the parameter has been
// moved from.
Phone::Phone(Sandbox& sandbox, JID device, JID lid)
    : sandbox_(sandbox),
      device_(std::move(device)),
      lid_(std::move(lid)),
      app_state_(sandbox, JID{.user = lid_.user, .server = lid_.server}, identity_) {
  sandbox_.OnLogin([this](Session& session) {
    WAWebProtobufsWa6::ClientPayload payload;
    // A username means a device that already has an identity; a payload without one, or one that
    // does not parse, takes the pairing path below.
    if (payload.ParseFromArray(session.client_payload().data(),
                               static_cast<int>(session.client_payload().size())) &&
        payload.has_username()) {
      const JID device{.user = std::to_string(payload.username()),
                       .device = static_cast<std::uint16_t>(payload.device()),
                       .server = std::string(tamsel::kUserServer)};
      bool confirmed = false;
      {
        const std::lock_guard lock(mutex_);
        confirmed = confirmed_.contains(device.String());
      }
      if (refuses_unconfirmed_ && !confirmed) {
        // The client ends the connection on it; a drop now could overtake the node.
        session.Send(MakeNode("failure", {{"reason", std::int64_t{401}}}));
        return;
      }
      session.Send(MakeNode("success", {{"t", SystemClock().Now().Unix()}}));
      return;
    }
    if (!offers_codes_) {
      ++logins_without_codes_;
      return;
    }
    std::vector<Node> refs;
    for (int i = 1; i <= 6; ++i) {
      refs.push_back(MakeNode("ref", {}, ToBytes(fmt::format("ref-{}", i))));
    }
    session.Send(MakeNode(
        "iq", {{"from", tamsel::kServerJID}, {"id", Text("pair-1")}, {"type", Text("set")}},
        std::vector<Node>{MakeNode("pair-device", {}, std::move(refs))}));
  });
  // The client's confirmation of a pairing: from now on the device is linked.
  sandbox_.Handle("iq:", [this](Session&, const Node& iq) {
    if (!iq.GetOptionalChildByTag({"pair-device-sign"}).second) return;
    const std::lock_guard lock(mutex_);
    // Records whatever device_ names at this moment, so set_device() must not be called between a
    // pairing and its confirmation.
    confirmed_.insert(device_.String());
  });
  sandbox_.Handle("iq:md",
                  [this](Session& session, const Node& iq) { OnCodePairing(session, iq); });
}

Result<void> Phone::Scan(Session& session, std::string_view qr_code, Fault fault) {
  std::vector<std::string_view> parts;
  // Splits at commas and keeps empty parts: "a,,c,d" gives four. For the last part comma is npos,
  // and substr() cuts the oversized length at the end of the string.
  for (std::size_t start = 0;;) {
    const std::size_t comma = qr_code.find(',', start);
    parts.push_back(qr_code.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 4) return Fail("QR code of {} parts", parts.size());
  TRY_ASSIGN(const Bytes identity, FromBase64(parts[2]));
  TRY_ASSIGN(const Bytes adv_secret, FromBase64(parts[3]));
  if (identity.size() != 32 || adv_secret.size() != 32) return Fail("QR code with bad keys");
  JID device;
  JID lid;
  {
    const std::lock_guard lock(mutex_);
    device = device_;
    lid = lid_;
  }
  return SendPairSuccess(session, device, lid, *ToArray<32>(identity), *ToArray<32>(adv_secret),
                         fault);
}

void Phone::set_device(JID device, JID lid) {
  const std::lock_guard lock(mutex_);
  device_ = std::move(device);
  lid_ = std::move(lid);
}

// Takes the device names as parameters and does not lock, because OnCodePairing() already holds
// mutex_ when it calls. Scan() copies the names under the lock first for the same reason.
Result<void> Phone::SendPairSuccess(Session& session, const JID& device, const JID& lid,
                                    const ByteArray<32>& identity_public,
                                    const ByteArray<32>& adv_secret, Fault fault) {
  WAAdv::ADVDeviceIdentity details;
  details.set_rawid(1);
  details.set_timestamp(static_cast<std::uint64_t>(SystemClock().Now().Unix()));
  details.set_keyindex(1);
  WAAdv::ADVSignedDeviceIdentity signed_identity;
  TRY_ASSIGN(const std::string encoded_details, tamsel::Encode(details));
  signed_identity.set_details(encoded_details);
  signed_identity.set_accountsignaturekey(ToString(identity_.pub));
  // Signs a fresh key in place of the device's own. The HMAC is still computed properly over the
  // result, so the signature alone is wrong; kWrongHMAC below is the opposite case.
  const ByteArray<32> signed_key =
      fault == Fault::kWrongSignature ? tamsel::NewKeyPair().pub : identity_public;
  signed_identity.set_accountsignature(ToString(tamsel::SignXEdDSA(
      identity_.priv, Concat({kAccountSignaturePrefix, encoded_details, signed_key}))));
  WAAdv::ADVSignedDeviceIdentityHMAC container;
  TRY_ASSIGN(const std::string encoded_identity, tamsel::Encode(signed_identity));
  container.set_details(encoded_identity);
  const ByteArray<32> hmac_key = fault == Fault::kWrongHMAC ? RandomArray<32>() : adv_secret;
  container.set_hmac(ToString(HmacSha256(hmac_key, encoded_identity)));
  TRY_ASSIGN(const std::string encoded, tamsel::Encode(container));

  const Node success =
      MakeNode("iq",
               {{"from", tamsel::kServerJID},
                {"id", Text("success-1")},
                {"type", Text("set")},
                {"t", SystemClock().Now().Unix()}},
               std::vector<Node>{
                   MakeNode("pair-success", {},
                            std::vector<Node>{MakeNode("device-identity", {}, ToBytes(encoded)),
                                              MakeNode("device", {{"jid", device}, {"lid", lid}}),
                                              MakeNode("platform", {{"name", Text("android")}}),
                                              MakeNode("biz", {{"name", Text("")}})})});
  if (!session.Send(success)) return Fail("the session is closed");
  return {};
}

Result<void> Phone::AwaitConfirmation(const Context& ctx, Session& session) {
  const auto answers = [](const Node& node) {
    return node.tag == "iq" && (node.GetOptionalChildByTag({"pair-device-sign"}).second ||
                                tamsel::AttrGetter(node).OptionalString("type") == "error");
  };
  // Until the device answers, or its connection ends without an answer, as when it crashed.
  std::optional<Node> answer;
  while (!answer) {
    // Read before the wait, so that an answer arriving just before the connection closes is still
    // found by this round's WaitFor(). Read afterwards, a close during the wait could hide such an
    // answer.
    const bool open = session.IsOpen();
    Result<Node> got = session.WaitFor(ctx.WithTimeout(std::chrono::milliseconds(100)), answers);
    if (got) {
      answer = *std::move(got);
    } else if (ctx.Done()) {
      return Fail(got.error());
    } else if (!open) {
      return Fail("the device went away before it confirmed the pairing");
    }
  }
  if (!answer->GetOptionalChildByTag({"pair-device-sign"}).second) {
    return Fail("the device refused the pairing");
  }
  // Code 515 tells a freshly paired client to connect again, now with its username.
  session.Send(MakeNode("stream:error", {{"code", Text("515")}}));
  session.Close(0);
  return {};
}

void Phone::OnCodePairing(Session& session, const Node& iq) {
  const Node& registration = iq.GetChildByTag({"link_code_companion_reg"});
  const std::string stage = tamsel::AttrGetter(registration).OptionalString("stage");
  const std::lock_guard lock(mutex_);
  if (stage == "companion_hello") {
    const auto wrapped =
        registration.GetChildByTag({"link_code_pairing_wrapped_companion_ephemeral_pub"})
            .BytesContent();
    companion_wrapped_ = wrapped ? ToBytes(*wrapped) : Bytes();
    pairing_ref_ = "code-ref-1";
    session.Send(IQResult(
        iq, std::vector<Node>{MakeNode(
                "link_code_companion_reg", {},
                std::vector<Node>{MakeNode("link_code_pairing_ref", {}, ToBytes(pairing_ref_))})}));
    return;
  }
  // Sent before the checks, so a finish that fails one of them is acknowledged but brings no
  // pair-success.
  session.Send(IQResult(iq));
  // EnterCode() fills companion_ephemeral_, so a finish that comes before a code was entered ends
  // here.
  if (stage != "companion_finish" || companion_ephemeral_.size() != 32) return;
  // What the companion derived, derived again from the phone's side of the exchange.
  const auto bundle =
      registration.GetChildByTag({"link_code_pairing_wrapped_key_bundle"}).BytesContent();
  // The bundle is a 32-byte salt, a 12-byte nonce and the sealed keys. 32 + 12 = 44 is the least
  // length for which the slices below stay in range.
  if (!bundle || bundle->size() < 44) return;
  const Result<ByteArray<32>> ephemeral_shared =
      tamsel::SharedSecret(ephemeral_.priv, *ToArray<32>(companion_ephemeral_));
  if (!ephemeral_shared) return;
  const Bytes bundle_key = HkdfSha256(*ephemeral_shared, bundle->first(32),
                                      "link_code_pairing_key_bundle_encryption_key", 32);
  const Result<Bytes> plain =
      tamsel::gcmutil::Decrypt(bundle_key, bundle->subspan(32, 12), bundle->subspan(44), {});
  // GCM rejects a bundle sealed under another key, so a wrongly entered code ends here at the
  // latest. Of the 96 bytes, 0 to 31 are the companion's identity key and 64 to 95 go into the
  // secret below.
  if (!plain || plain->size() != 96) return;
  const ByteArray<32> companion_identity = *ToArray<32>(ByteView(*plain).first(32));
  const Result<ByteArray<32>> identity_shared =
      tamsel::SharedSecret(identity_.priv, companion_identity);
  if (!identity_shared) return;
  // The order of the three inputs is part of the derivation: the companion must hash the same
  // sequence, or the HMAC made with this secret will not match.
  const Bytes adv_secret =
      HkdfSha256(Concat({*ephemeral_shared, *identity_shared, ByteView(*plain).subspan(64)}), {},
                 "adv_secret", 32);
  (void)SendPairSuccess(session, device_, lid_, companion_identity, *ToArray<32>(adv_secret),
                        Fault::kNone);
}

Result<void> Phone::EnterCode(Session& session, std::string_view code) {
  std::string ref;
  Bytes companion_public;
  {
    const std::lock_guard lock(mutex_);
    // 32 bytes of salt, 16 of counter block and 32 of encrypted key make 80; a missing hello
    // leaves the buffer empty and fails here too.
    if (companion_wrapped_.size() != 80) return Fail("no companion hello to answer");
    const ByteView wrapped(companion_wrapped_);
    // CTR mode has no authentication, so a wrong code gives 32 other bytes and no error; the
    // mismatch shows later, in the key exchange.
    TRY_ASSIGN(companion_public, Aes256Ctr(CodeKey(code, wrapped.first(32)),
                                           wrapped.subspan(32, 16), wrapped.subspan(48, 32)));
    ref = pairing_ref_;
    // Stored before the notification goes out, since the client's companion_finish depends on it
    // and may follow at once.
    companion_ephemeral_ = companion_public;
  }
  // A fresh salt and counter block, so the phone's key is sealed under another key stream than the
  // companion's although the code is the same. The parts are packed in the same 80-byte layout.
  const ByteArray<32> salt = RandomArray<32>();
  const ByteArray<16> iv = RandomArray<16>();
  TRY_ASSIGN(const Bytes sealed, Aes256Ctr(CodeKey(code, salt), iv, ephemeral_.pub));
  const Node notification = MakeNode(
      "notification", {{"from", tamsel::kServerJID}, {"type", Text("link_code_companion_reg")}},
      std::vector<Node>{MakeNode(
          "link_code_companion_reg", {},
          std::vector<Node>{MakeNode("link_code_pairing_ref", {}, ToBytes(ref)),
                            MakeNode("link_code_pairing_wrapped_primary_ephemeral_pub", {},
                                     Concat({salt, iv, sealed})),
                            MakeNode("primary_identity_pub", {}, ToBytes(identity_.pub))})});
  if (!session.Send(notification)) return Fail("the session is closed");
  return {};
}

}  // namespace ostrel::sandbox
