#include "tamsel/messaging/retry_receipts.h"

#include <condition_variable>

#include "base/digest.h"
#include "base/stack_trace.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/connection/errors.h"
#include "tamsel/connection/prekeys.h"
#include "tamsel/messaging/fb_message_sender.h"
#include "tamsel/messaging/message_kind.h"
#include "tamsel/proto/codec.h"
#include "tamsel/proto/subprotocol.h"
#include "tamsel/signal/group_cipher.h"
#include "tamsel/store/signalstore/signal_store.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace ostrel::tamsel {
namespace {

using WAWebProtobufsE2E::Message;

constexpr Duration kPruneInterval = 1h;

void CopyAttr(const Node& from, std::string_view key, AttrMap& to) {
  if (const auto found = from.attrs.find(key); found != from.attrs.end()) {
    to.insert_or_assign(std::string(key), found->second);
  }
}

}  // namespace

// A counting semaphore whose wait ends with the waiter's context.
class RetryReceipts::ParallelLimit {
 public:
  explicit ParallelLimit(int size) : free_(size) {}

  Result<void> Acquire(const Context& ctx) {
    std::unique_lock lock(mutex_);
    TRY(ctx.Wait(released_, lock, [this] { return free_ > 0; }));
    TRY(ctx.Check());  // a turn that comes after the end is not taken
    --free_;
    return {};
  }
  void Release() {
    {
      const std::lock_guard lock(mutex_);
      ++free_;
    }
    released_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any released_;
  int free_;  // guarded by mutex_
};

RetryReceipts::RetryReceipts(Device& device, RecentMessages& recent, RetryStore retry_store,
                             DeviceEncryptor& encryptor, SessionLocks& locks, Hooks hooks,
                             BackgroundContext background, Logger log, const Clock& clock)
    : device_(device),
      recent_(recent),
      retry_store_(std::move(retry_store)),
      encryptor_(encryptor),
      locks_(locks),
      hooks_(std::move(hooks)),
      background_(std::move(background)),
      log_(std::move(log)),
      clock_(clock),
      workers_({}, "retry receipts", WorkerPool::kUnbounded) {}

RetryReceipts::~RetryReceipts() { Stop(); }

template <typename Key>
int RetryReceipts::Increment(std::map<Key, Counter>& counters, const Key& key, int start_at) {
  const Time now = clock_.Now();
  if (now - last_prune_ > kPruneInterval) {
    last_prune_ = now;
    const auto idle = [&](const auto& entry) {
      return now - entry.second.touched > kIdleEntryLifetime;
    };
    std::erase_if(receipts_sent_, idle);
    std::erase_if(answers_, idle);
    std::erase_if(session_recreated_, idle);
  }
  Counter& counter = counters[key];
  counter.count = std::max(counter.count, start_at) + 1;
  counter.touched = now;
  return counter.count;
}

void RetryReceipts::SendRetryReceipt(const Context& ctx, const Node& node, const MessageInfo& info,
                                     bool force_include_identity) {
  const std::string id = AttrUtility(node.attrs).OptionalString("id");
  int enc_count = 0;
  if (const auto& children = node.GetChildren(); children.size() == 1 && children[0].tag == "enc") {
    enc_count = AttrUtility(children[0].attrs).OptionalInt("count");
  }
  int retry_count = 0;
  {
    const std::lock_guard lock(counters_mutex_);
    // A message that says it was sent again already continues the sender's count.
    const bool first = !receipts_sent_.contains(id);
    retry_count = Increment(receipts_sent_, id, first && enc_count > 0 ? enc_count : 0);
  }
  if (retry_count > kMaxReceiptsSent) {
    log_.Warnf("Not sending any more retry receipts for {}", id);
    return;
  }
  if (retry_count == 1 && hooks_.request_from_phone) hooks_.request_from_phone(ctx, info);

  AttrMap attrs = BuildBaseReceipt(info.id, node);
  attrs.insert_or_assign("type", std::string("retry"));
  if (info.type == "peer_msg" && info.source.is_from_me) {
    attrs.insert_or_assign("category", std::string("peer"));
  }
  AttrMap retry{{"count", std::to_string(retry_count)}, {"id", id}, {"v", std::string("1")}};
  CopyAttr(node, "t", retry);
  const ByteArray<4> registration = BigEndian<4>(device_.registration_id);
  std::vector<Node> children{MakeNode("retry", std::move(retry)),
                             MakeNode("registration", {}, ToBytes(registration))};
  if (retry_count > 1 || force_include_identity) {
    if (auto keys = KeysNode(ctx); !keys) {
      log_.Errorf("Failed to get prekey for retry receipt: {}", keys.error());
    } else {
      children.push_back(*std::move(keys));
    }
  }
  if (auto sent = hooks_.send_node(ctx, MakeNode("receipt", std::move(attrs), std::move(children)));
      !sent) {
    log_.Errorf("Failed to send retry receipt for {}: {}", id, sent.error());
  }
}

Result<Node> RetryReceipts::KeysNode(const Context& ctx) {
  TRY_ASSIGN(const PreKey pre_key, device_.PreKeys()->GenOnePreKey(ctx));
  return MakeNode("keys", {},
                  std::vector<Node>{MakeNode("type", {}, Bytes{5}),
                                    MakeNode("identity", {}, ToBytes(device_.identity_key.pub)),
                                    PreKeyToNode(pre_key), PreKeyToNode(device_.signed_pre_key),
                                    MakeDeviceIdentityNode(device_)});
}

void RetryReceipts::SetMaxParallelRetryReceiptHandling(int n) {
  const std::lock_guard lock(limit_mutex_);
  limit_ = n > 0 ? std::make_shared<ParallelLimit>(n) : nullptr;
}

void RetryReceipts::TryHandleRetryReceipt(const Receipt& receipt, const Node& node) {
  const bool started = workers_.Submit([this, receipt, node](const Context& task_ctx) {
    background_.Run(task_ctx, [&](const Context& ctx) { AnswerInBackground(ctx, receipt, node); });
  });
  if (!started) {
    log_.Warnf("Dropped a retry receipt from {}: the client is stopping", receipt.source.sender);
  }
}

void RetryReceipts::AnswerInBackground(const Context& ctx, const Receipt& receipt,
                                       const Node& node) {
  std::shared_ptr<ParallelLimit> limit;
  {
    const std::lock_guard lock(limit_mutex_);
    limit = limit_;
  }
  // Waiting ends only when the client stops, and then the answer is not wanted.
  if (limit && !limit->Acquire(ctx)) return;
  const Result<void> handled = CatchExceptions([&] {
    if (auto answered = HandleRetryReceipt(ctx, receipt, node); !answered) {
      log_.Errorf("Failed to handle retry receipt for {}/{} from {}: {}", receipt.source.chat,
                  receipt.message_ids.empty() ? "" : receipt.message_ids[0], receipt.source.sender,
                  answered.error());
    }
  });
  if (limit) limit->Release();
  if (!handled) {
    log_.Errorf("Retry receipt handler panicked: {}\n{}", handled.error(), CurrentStackTrace());
  }
}

bool RetryReceipts::CancelledByApplication(const Receipt& receipt, const std::string& id,
                                           int retry_count,
                                           const WAWebProtobufsE2E::Message* message) const {
  if (!hooks_.pre_retry_callback || hooks_.pre_retry_callback(receipt, id, retry_count, message)) {
    return false;
  }
  log_.Debug("Cancelled retry receipt in PreRetryCallback");
  return true;
}

Result<RecentMessage> RetryReceipts::FindMessage(const Context& ctx, const Receipt& receipt,
                                                 const std::string& id) {
  const JID& chat = receipt.source.chat;
  const JID& sender = receipt.source.sender;
  if (RecentMessage found = recent_.Get(chat, id); !found.IsEmpty()) {
    log_.Debugf("Found message in local cache to accept retry receipt for {}/{} from {}", chat, id,
                sender);
    return found;
  }
  JID alternate;
  if (chat.server == kLidServer) {
    TRY_ASSIGN_PREFIX(alternate, device_.LIDs()->GetPNForLID(ctx, chat),
                      "failed to get alternate JID for {}", chat);
  } else if (chat.server == kUserServer) {
    TRY_ASSIGN_PREFIX(alternate, device_.LIDs()->GetLIDForPN(ctx, chat),
                      "failed to get alternate JID for {}", chat);
  }
  if (!alternate.IsEmpty()) {
    if (RecentMessage found = recent_.Get(alternate, id); !found.IsEmpty()) {
      log_.Debugf(
          "Found message in local cache with alternate chat JID {} to accept retry receipt for "
          "{}/{} from {}",
          alternate, chat, id, sender);
      return found;
    }
  }
  if (retry_store_) {
    TRY_ASSIGN_PREFIX(const OutgoingEvent stored,
                      retry_store_()->GetOutgoingEvent(ctx, chat, alternate, id),
                      "failed to get message from retry store");
    return ParseRecentMessage(stored.format, stored.plaintext.value_or(Bytes()));
  }
  if (hooks_.get_message_for_retry) {
    if (auto message = hooks_.get_message_for_retry(sender, chat, id)) {
      log_.Debugf("Found message in GetMessageForRetry to accept retry receipt for {}/{} from {}",
                  chat, id, sender);
      return RecentMessage{.wa = std::move(message)};
    }
  }
  return RecentMessage{};
}

bool RetryReceipts::ShouldRecreateSession(const Context& ctx, int retry_count, const JID& device,
                                          std::string& reason) {
  const std::lock_guard lock(counters_mutex_);
  DeviceSignalStore store(device_);
  auto has_session = store.ContainsSession(ctx, {device.SignalAddressUser(), device.device});
  if (!has_session) return false;
  const Time now = clock_.Now();
  if (!*has_session) {
    session_recreated_[device] = {.count = 1, .touched = now};
    reason = "we don't have a Signal session with them";
    return true;
  }
  if (retry_count < 2) return false;
  const auto last = session_recreated_.find(device);
  if (last == session_recreated_.end() || last->second.touched + kRecreateSessionTimeout < now) {
    session_recreated_[device] = {.count = 1, .touched = now};
    reason = "retry count > 1 and over an hour since last recreation";
    return true;
  }
  return false;
}

Result<void> RetryReceipts::HandleRetryReceipt(const Context& ctx, const Receipt& receipt,
                                               const Node& node) {
  const auto [retry, found] = node.GetOptionalChildByTag({"retry"});
  if (!found) return Fail(MakeElementMissingError("retry", "retry receipt"));
  AttrUtility attrs(retry->attrs);
  const std::string id = attrs.String("id");
  const Time timestamp = attrs.UnixTime("t");
  const int retry_count = attrs.Int("count");
  TRY(attrs.Error());

  TRY_ASSIGN(const RecentMessage remembered, FindMessage(ctx, receipt, id));
  if (remembered.IsEmpty()) return Fail("couldn't find message {}", id);

  const JID& sender = receipt.source.sender;
  const JID& chat = receipt.source.chat;
  {
    const std::lock_guard lock(counters_mutex_);
    if (const int answers = Increment(answers_, std::pair{sender, id});
        answers > kMaxAnswersPerDevice) {
      log_.Warnf("Dropping retry request from {} for {}: internal retry counter is {}", sender, id,
                 answers);
      return {};
    }
  }

  if (!remembered.wa) {
    return AnswerWithApplication(ctx, receipt, node, *remembered.fb, id, timestamp, retry_count);
  }

  // The remembered message is shared: the resent one is a copy of it.
  Message message = *remembered.wa;
  if (receipt.source.is_group) {
    if (std::optional<std::string> distribution = OwnSenderKeyDistribution(ctx, chat, id, sender)) {
      message.mutable_senderkeydistributionmessage()->set_groupid(chat.String());
      message.mutable_senderkeydistributionmessage()->set_axolotlsenderkeydistributionmessage(
          *std::move(distribution));
    }
  } else if (receipt.source.is_from_me) {
    Message wrapped;
    wrapped.mutable_devicesentmessage()->set_destinationjid(chat.String());
    *wrapped.mutable_devicesentmessage()->mutable_message() = std::move(message);
    message = std::move(wrapped);
  }
  if (CancelledByApplication(receipt, id, retry_count, &message)) return {};
  TRY_ASSIGN_PREFIX(const std::string plaintext, Encode(message), "failed to marshal message");

  TRY_ASSIGN(const std::optional<PreKeyBundle> bundle, RetryBundle(ctx, node, sender, retry_count));

  AttrMap enc_attrs;
  if (const std::string media_type = GetMediaTypeFromMessage(message); !media_type.empty()) {
    enc_attrs.emplace("mediatype", media_type);
  }
  JID target = sender;
  if (sender.server == kUserServer) {
    if (auto lid = device_.LIDs()->GetLIDForPN(ctx, sender); !lid) {
      log_.Errorf("Failed to get LID for {}: {}", sender, lid.error());
    } else if (!lid->IsEmpty()) {
      // Under the locks that decryption takes, so that the two never rewrite one session at once.
      const SessionLocks::Guard guard = locks_.Lock({sender.SignalAddress(), lid->SignalAddress()});
      if (auto migrated = device_.Sessions()->MigratePNToLID(ctx, sender, *lid); !migrated) {
        log_.Errorf("Failed to migrate signal store from {} to {}: {}", sender, *lid,
                    migrated.error());
      }
      target = *lid;
    }
  }
  TRY_ASSIGN_PREFIX(
      auto encrypted,
      encryptor_.EncryptForDevice(ctx, plaintext, target, enc_attrs, bundle ? &*bundle : nullptr),
      "failed to encrypt message for retry");
  encrypted.first.attrs.insert_or_assign("count", std::to_string(retry_count));

  AttrMap message_attrs =
      RetryMessageAttrs(node, receipt, GetTypeFromMessage(message), id, timestamp);
  std::vector<Node> children = GetMessageContent(
      std::move(encrypted.first), message,
      encrypted.second ? std::optional<Node>(MakeDeviceIdentityNode(device_)) : std::nullopt);
  TRY_PREFIX(
      hooks_.send_node(ctx, MakeNode("message", std::move(message_attrs), std::move(children))),
      "failed to send retry message");
  log_.Debugf("Sent retry #{} for {}/{} to {}", retry_count, chat, id, sender);
  return {};
}

std::optional<std::string> RetryReceipts::OwnSenderKeyDistribution(const Context& ctx,
                                                                   const JID& chat,
                                                                   const std::string& id,
                                                                   const JID& sender) {
  const JID own_lid = device_.GetLID();
  const signal::SenderKeyName name{
      .group_id = chat.String(),
      .sender = {.name = own_lid.SignalAddressUser(), .device_id = own_lid.device}};
  const SessionLocks::Guard guard =
      locks_.Lock({"senderkey " + name.group_id + " " + name.sender.String()});
  DeviceSignalStore store(device_);
  auto created = signal::GroupSessionBuilder(store).Create(ctx, name);
  if (!created) {
    log_.Warnf(
        "Failed to create sender key distribution message to include in retry of {} in {} to "
        "{}: {}",
        id, chat, sender, created.error());
    return std::nullopt;
  }
  return ToString(created->serialized());
}

Result<std::optional<PreKeyBundle>> RetryReceipts::RetryBundle(const Context& ctx, const Node& node,
                                                               const JID& sender, int retry_count) {
  if (node.GetOptionalChildByTag({"keys"}).second) {
    TRY_ASSIGN_PREFIX(PreKeyBundle bundle, NodeToPreKeyBundle(sender.device, node),
                      "failed to read prekey bundle in retry receipt");
    return std::optional(bundle);
  }
  if (std::string reason; ShouldRecreateSession(ctx, retry_count, sender, reason)) {
    log_.Debugf(
        "Fetching prekeys for {} for handling retry receipt with no prekey bundle because {}",
        sender, reason);
    if (!hooks_.fetch_prekeys) {
      std::map<JID, PreKeyBundle> bundles = encryptor_.FetchBundlesOf(ctx, {sender});
      const auto fetched = bundles.find(sender);
      if (fetched == bundles.end()) {
        return Fail("didn't get prekey bundle for {} (response size: {})", sender, bundles.size());
      }
      return std::optional(fetched->second);
    }
    // A failed request is returned as it came, a failure for the device with its cause.
    TRY_ASSIGN(const auto answer, hooks_.fetch_prekeys(ctx, {sender}));
    const auto fetched = answer.find(sender);
    if (fetched == answer.end()) {
      return Fail("didn't get prekey bundle for {} (response size: {})", sender, answer.size());
    }
    TRY_ASSIGN_PREFIX(PreKeyBundle bundle, fetched->second, "failed to fetch prekeys");
    return std::optional(std::move(bundle));
  }
  return std::optional<PreKeyBundle>();
}

AttrMap RetryReceipts::RetryMessageAttrs(const Node& node, const Receipt& receipt,
                                         const std::string& type, const std::string& id,
                                         Time timestamp) const {
  AttrMap attrs{{"type", type}, {"id", id}, {"t", std::to_string(timestamp.Unix())}};
  if (const auto from = node.attrs.find("from"); from != node.attrs.end()) {
    attrs.insert_or_assign("to", from->second);
  }
  if (!receipt.source.is_group) attrs.insert_or_assign("device_fanout", false);
  CopyAttr(node, "participant", attrs);
  CopyAttr(node, "recipient", attrs);
  CopyAttr(node, "edit", attrs);
  return attrs;
}

Result<void> RetryReceipts::AnswerWithApplication(const Context& ctx, const Receipt& receipt,
                                                  const Node& node,
                                                  const WAMsgApplication::MessageApplication& app,
                                                  const std::string& id, Time timestamp,
                                                  int retry_count) {
  const JID& sender = receipt.source.sender;
  const JID& chat = receipt.source.chat;
  FBMessageAttrs attrs{.type = "text"};
  if (app.payload().subprotocol().has_consumermessage()) {
    TRY_ASSIGN_PREFIX(const WAConsumerApplication::ConsumerApplication consumer,
                      subprotocol::DecodeConsumer(&app.payload().subprotocol()),
                      "failed to decode consumer message for retry");
    attrs = GetAttrsFromFBConsumerMessage(consumer);
  }

  std::optional<WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage>
      skdm;
  std::optional<std::string> destination;
  if (receipt.source.is_group) {
    if (std::optional<std::string> distribution = OwnSenderKeyDistribution(ctx, chat, id, sender)) {
      skdm.emplace();
      skdm->set_groupid(chat.String());
      skdm->set_axolotlsenderkeydistributionmessage(*std::move(distribution));
    }
  } else if (receipt.source.is_from_me) {
    destination = chat.String();
  }
  if (CancelledByApplication(receipt, id, retry_count, nullptr)) return {};
  TRY_ASSIGN_PREFIX(const std::string message_app, Encode(app),
                    "failed to marshal consumer message");
  const ByteArray<32> franking_tag = HmacSha256(app.metadata().frankingkey(), message_app);
  TRY_ASSIGN(const std::string plaintext, DeviceTransportV3(&message_app, skdm ? &*skdm : nullptr,
                                                            destination ? &*destination : nullptr));

  TRY_ASSIGN(const std::optional<PreKeyBundle> bundle, RetryBundle(ctx, node, sender, retry_count));
  AttrMap enc_attrs{{"v", std::string("3")}};
  if (!attrs.media_type.empty()) enc_attrs.emplace("mediatype", attrs.media_type);
  TRY_ASSIGN_PREFIX(
      auto encrypted,
      encryptor_.EncryptForDevice(ctx, plaintext, sender, enc_attrs, bundle ? &*bundle : nullptr),
      "failed to encrypt message for retry");
  encrypted.first.attrs.insert_or_assign("count", std::to_string(retry_count));
  // No device identity on this path: the franking tag follows the one ciphertext.
  std::vector<Node> children{
      std::move(encrypted.first),
      MakeNode("franking", {}, std::vector{MakeNode("franking_tag", {}, ToBytes(franking_tag))})};
  TRY_PREFIX(
      hooks_.send_node(
          ctx, MakeNode("message", RetryMessageAttrs(node, receipt, attrs.type, id, timestamp),
                        std::move(children))),
      "failed to send retry message");
  log_.Debugf("Sent retry #{} for {}/{} to {}", retry_count, chat, id, sender);
  return {};
}

}  // namespace ostrel::tamsel
