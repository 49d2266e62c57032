#include "tamsel/media/media_retry.h"

#include "base/digest.h"
#include "base/random.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/connection/client.h"
#include "tamsel/connection/errors.h"
#include "tamsel/crypto/cipher.h"
#include "tamsel/proto/codec.h"
#include "waMmsRetry/WAMmsRetry.pb.h"

namespace ostrel::tamsel {
namespace {

// Fixed by the service.
constexpr std::string_view kMediaRetryInfo = "WhatsApp Media Retry Notification";

}  // namespace

Result<EncryptedMediaRetry> EncryptMediaRetryReceipt(std::string_view message_id,
                                                     ByteView media_key) {
  WAMmsRetry::ServerErrorReceipt receipt;
  receipt.set_stanzaid(std::string(message_id));
  TRY_ASSIGN_PREFIX(const std::string payload, Encode(receipt), "failed to marshal payload");
  EncryptedMediaRetry sealed{.iv = RandomArray<12>()};
  const Bytes key = HkdfSha256(media_key, {}, kMediaRetryInfo, 32);
  TRY_ASSIGN(sealed.ciphertext, gcmutil::Encrypt(key, sealed.iv, payload, message_id));
  return sealed;
}

Result<void> SendMediaRetryReceipt(const Context& ctx, MediaRetryLink& link,
                                   const MessageInfo& message, ByteView media_key) {
  TRY_ASSIGN_PREFIX(EncryptedMediaRetry sealed, EncryptMediaRetryReceipt(message.id, media_key),
                    "failed to prepare encrypted retry receipt");
  const JID own = link.OwnID().ToNonAD();
  if (own.IsEmpty()) return Fail(kErrNotLoggedIn);
  AttrMap rmr{{"jid", message.source.chat}, {"from_me", message.source.is_from_me}};
  if (message.source.is_group) rmr.emplace("participant", message.source.sender);
  return link.SendNode(
      ctx, MakeNode("receipt", {{"id", message.id}, {"to", own}, {"type", "server-error"}},
                    std::vector<Node>{
                        MakeNode("encrypt", {},
                                 std::vector<Node>{
                                     MakeNode("enc_p", {}, std::move(sealed.ciphertext)),
                                     MakeNode("enc_iv", {}, ToBytes(sealed.iv)),
                                 }),
                        MakeNode("rmr", std::move(rmr)),
                    }));
}

Result<MediaRetry> ParseMediaRetryNotification(const Node& node) {
  MediaRetry event;
  AttrUtility ag = AttrGetter(node);
  event.timestamp = ag.UnixTime("t");
  event.message_id = ag.String("id");
  TRY(ag.Error());
  const auto [rmr, has_rmr] = node.GetOptionalChildByTag({"rmr"});
  if (!has_rmr) return Fail(MakeElementMissingError("rmr", "retry notification"));
  AttrUtility rmr_attrs = AttrGetter(*rmr);
  event.chat_id = rmr_attrs.Jid("jid");
  event.from_me = rmr_attrs.Bool("from_me");
  event.sender_id = rmr_attrs.OptionalJIDOrEmpty("participant");
  TRY_PREFIX(rmr_attrs.Error(), "missing attributes in <rmr> tag");
  if (const auto [failure, has_error] = node.GetOptionalChildByTag({"error"}); has_error) {
    // A missing or malformed code reads as 0.
    event.error = MediaRetry::Failure{AttrGetter(*failure).OptionalInt("code")};
    return event;
  }
  const std::string in = fmt::format("retry notification {}", event.message_id);
  const auto [ciphertext, has_ciphertext] = node.GetOptionalChildByTag({"encrypt", "enc_p"});
  const std::optional<ByteView> ciphertext_bytes =
      has_ciphertext ? ciphertext->BytesContent() : std::nullopt;
  if (!ciphertext_bytes) return Fail(MakeElementMissingError("enc_p", in));
  const auto [iv, has_iv] = node.GetOptionalChildByTag({"encrypt", "enc_iv"});
  const std::optional<ByteView> iv_bytes = has_iv ? iv->BytesContent() : std::nullopt;
  if (!iv_bytes) return Fail(MakeElementMissingError("enc_iv", in));
  event.ciphertext = ToBytes(*ciphertext_bytes);
  event.iv = ToBytes(*iv_bytes);
  return event;
}

Result<void> ClientMediaRetryLink::SendNode(const Context& ctx, const Node& node) {
  return client_.SendNode(ctx, node);
}

JID ClientMediaRetryLink::OwnID() const { return client_.Store()->GetJID(); }

void ClientMediaRetryLink::DispatchMediaRetry(const MediaRetry& event) {
  (void)client_.DispatchEvent(Event(event));
}

void HandleMediaRetryNotification(MediaRetryLink& link, const Logger& log, const Node& node) {
  auto event = ParseMediaRetryNotification(node);
  if (!event) {
    log.Warnf("Failed to parse media retry notification: {}", event.error());
    return;
  }
  link.DispatchMediaRetry(*event);
}

}  // namespace ostrel::tamsel
