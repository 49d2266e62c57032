/*
 * Keeps the account's settings as encrypted, versioned collections and plays both the service and
 * the phone towards a syncing client. A client's query goes through OnQuery to AnswerLocked, which
 * pages out snapshots and patches with Page or checks an upload with Apply. Changes made on the
 * phone are sealed in Change and pass through the same Apply, so a collection's records, hash and
 * version move together. Keys, recovery snapshots and other phone messages leave through
 * SendPhoneMessage. One mutex guards the shared state; methods that lock it must not be called by
 * code that already holds it.
 */
#include "testing/sandbox/phone_app_state.h"

#include "base/cipher.h"
#include "base/digest.h"
#include "base/random.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/media/media_type.h"
#include "tamsel/proto/codec.h"
#include "tamsel/types/service.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace ostrel::sandbox {
namespace {

using tamsel::MakeNode;
using tamsel::appstate::HashState;

// A record's value blob is the IV, then the ciphertext, then the MAC. In a blob of 96 bytes, the
// first 16 are the IV, the next 48 ciphertext and the last 32 the MAC.
constexpr std::size_t kIVSize = 16;
constexpr std::size_t kMACSize = 32;

std::string Text(std::string_view text) { return std::string(text); }

}  // namespace

PhoneAppState::PhoneAppState(Sandbox& sandbox, JID phone, tamsel::KeyPair identity)
    : sandbox_(sandbox), phone_(std::move(phone), identity) {
  // Made before the query handler is registered, so key_id_ names a stored key by the time a query
  // or a change needs one.
  key_id_ = AddKeyLocked();
  for (const std::string_view name : tamsel::appstate::kAllPatchNames) {
    collections_.emplace(std::string(name), Collection{});
  }
  sandbox.Handle("iq:w:sync:app:state",
                 [this](Session& session, const Node& iq) { OnQuery(session, iq); });
}

// The collections are filled in the constructor and no code here adds or removes one later, so the
// pointer stays good. What it points to changes under mutex_, which the caller must hold.
PhoneAppState::Collection* PhoneAppState::Find(std::string_view name) {
  const auto found = collections_.find(name);
  return found == collections_.end() ? nullptr : &found->second;
}

const PhoneAppState::Collection* PhoneAppState::Find(std::string_view name) const {
  const auto found = collections_.find(name);
  return found == collections_.end() ? nullptr : &found->second;
}

// Stores a fresh key and returns its id without making it current; that is left to the caller,
// which must hold mutex_ once the object is shared.
Bytes PhoneAppState::AddKeyLocked() {
  // An id is four zero bytes and two random ones, which leaves 65536 ids, few enough for a repeat
  // to be possible. Hence the loop below draws again while the id is taken.
  Bytes id = Concat({Bytes{0, 0, 0, 0}, RandomArray<2>()});
  while (keys_.contains(id)) id = Concat({Bytes{0, 0, 0, 0}, RandomArray<2>()});
  // Strictly later than every key before, however quickly they follow each other.
  std::int64_t timestamp = SystemClock().Now().UnixMillis();
  // With the clock at 1000 and keys stamped 1000 and 1001, the new key gets 1002.
  for (const auto& [other, key] : keys_) timestamp = std::max(timestamp, key.timestamp + 1);
  Bytes data = RandomBytes(32);
  // Expanded before the raw data is moved into the map, and kept beside it so that each MAC and
  // decryption need not derive the keys again.
  const tamsel::appstate::ExpandedAppStateKeys expanded =
      tamsel::appstate::ExpandAppStateKeys(data);
  keys_.emplace(id, SyncKey{.data = std::move(data), .expanded = expanded, .timestamp = timestamp});
  return id;
}

// Returns null for an id the phone never issued. Rotated keys are still found, since no code here
// erases one, and records written under them stay readable.
const PhoneAppState::SyncKey* PhoneAppState::KeyLocked(ByteView key_id) const {
  const auto found = keys_.find(ToBytes(key_id));
  return found == keys_.end() ? nullptr : &found->second;
}

Bytes PhoneAppState::key_id() const {
  const std::lock_guard lock(mutex_);
  return key_id_;
}

// Only later phone changes and snapshot MACs use the new key; uploads under an older one still
// pass Apply. The client isn't told: it gets the key through ShareKey or by asking for it.
Bytes PhoneAppState::RotateKey() {
  const std::lock_guard lock(mutex_);
  key_id_ = AddKeyLocked();
  return key_id_;
}

int PhoneAppState::key_requests() const {
  const std::lock_guard lock(mutex_);
  return key_requests_;
}

// Sends all keys, old ones included, because stored records may still be encrypted under any of
// them. The first call also starts answering the client's own key requests.
Result<void> PhoneAppState::ShareKey(const Context& ctx, Session& session, const JID& to) {
  std::vector<Bytes> every;
  bool answering = false;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [id, key] : keys_) every.push_back(id);
    // The exchange lets just one call install the handler below. A second installation would wrap
    // the first, and one request would then be counted and answered twice.
    answering = std::exchange(answering_, true);
  }
  if (!answering) {
    // The handler in place until now is captured before Handle replaces it, so messages that
    // aren't key requests still reach it.
    sandbox_.Handle("message",
                    [this, others = sandbox_.handler("message")](Session& from, const Node& node) {
                      OnMessage(from, node, others);
                    });
  }
  // Called with mutex_ released, as SendKeys locks it again.
  return SendKeys(ctx, session, to, every);
}

Result<void> PhoneAppState::SendKeys(const Context& ctx, Session& session, const JID& to,
                                     const std::vector<Bytes>& key_ids) {
  WAWebProtobufsE2E::Message message;
  auto* protocol = message.mutable_protocolmessage();
  protocol->set_type(WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
  // Creates the share even when no key gets added, so a request for unknown keys alone is answered
  // with an empty share.
  auto* share = protocol->mutable_appstatesynckeyshare();
  {
    const std::lock_guard lock(mutex_);
    for (const Bytes& key_id : key_ids) {
      const SyncKey* known = KeyLocked(key_id);
      // An unknown id is left out and the remaining keys still go out.
      if (known == nullptr) continue;
      auto* key = share->add_keys();
      key->mutable_keyid()->set_keyid(ToString(key_id));
      key->mutable_keydata()->set_keydata(ToString(known->data));
      key->mutable_keydata()->mutable_fingerprint()->set_rawid(1);
      key->mutable_keydata()->mutable_fingerprint()->add_deviceindexes(0);
      key->mutable_keydata()->set_timestamp(known->timestamp);
    }
  }
  return SendPhoneMessage(ctx, session, to, message);
}

// Encrypts a message as the phone and sends it to one device. It locks mutex_ for the message
// number, so callers must have released it.
Result<void> PhoneAppState::SendPhoneMessage(const Context& ctx, Session& session, const JID& to,
                                             const WAWebProtobufsE2E::Message& message) {
  std::string id;
  {
    const std::lock_guard lock(mutex_);
    id = fmt::format("PHONE{:06}", ++messages_);
  }
  TRY_ASSIGN(const std::string plaintext, tamsel::Encode(message));
  // The first message to a device needs its uploaded pre-keys to set up a Signal session. Later
  // ones find the session and pass no bundle.
  std::optional<signal::PreKeyBundle> bundle;
  if (!phone_.HasSession(to)) {
    TRY_ASSIGN(bundle, UploadedBundle(session, to));
  }
  TRY_ASSIGN(Node enc, phone_.Encrypt(ctx, to, plaintext, bundle ? &*bundle : nullptr));
  const Node node = MakeNode("message",
                             {{"from", phone_.jid()},
                              {"id", id},
                              {"t", SystemClock().Now().Unix()},
                              {"type", Text("text")},
                              {"category", Text("peer")}},
                             std::vector<Node>{std::move(enc)});
  if (!session.Send(node)) return Fail("the session is closed");
  return {};
}

// Picks key requests out of the client's messages and hands everything else, including what
// doesn't decrypt or decode, to the earlier handler untouched.
void PhoneAppState::OnMessage(Session& session, const Node& node,
                              const Sandbox::NodeHandler& others) {
  const auto pass_on = [&] {
    if (others) others(session, node);
  };
  // A device that has logged in as itself says who it is in its client payload.
  WAWebProtobufsWa6::ClientPayload payload;
  const auto [enc, has_enc] = node.GetOptionalChildByTag({"enc"});
  tamsel::AttrUtility attrs = tamsel::AttrGetter(node);
  // Category is tested first, so ordinary messages are passed on without a decryption attempt.
  // Without a username in the payload there is no sender address to decrypt for.
  if (attrs.OptionalString("category") != "peer" || !has_enc ||
      !payload.ParseFromArray(session.client_payload().data(),
                              static_cast<int>(session.client_payload().size())) ||
      !payload.has_username()) {
    return pass_on();
  }
  // The address comes from the login payload, not from the message node, and must match the one
  // the Signal session was set up with.
  const JID sender{.user = std::to_string(payload.username()),
                   .device = static_cast<std::uint16_t>(payload.device()),
                   .server = std::string(tamsel::kUserServer)};
  const Result<Bytes> plaintext = phone_.Decrypt({}, sender, *enc);
  if (!plaintext) return pass_on();
  const auto message = tamsel::Decode<WAWebProtobufsE2E::Message>(*plaintext);
  if (!message || message->protocolmessage().type() !=
                      WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST) {
    return pass_on();
  }
  std::vector<Bytes> asked;
  for (const auto& key : message->protocolmessage().appstatesynckeyrequest().keyids()) {
    asked.push_back(ToBytes(key.keyid()));
  }
  {
    // Counted before the acknowledgement and the keys go out, so a test that has seen either also
    // sees the count.
    const std::lock_guard lock(mutex_);
    ++key_requests_;
  }
  // The message is acknowledged once: by the earlier handler if there is one, otherwise here. The
  // keys follow after that.
  if (others) {
    others(session, node);
  } else {
    tamsel::AttrMap ack{{"class", Text("message")},
                        {"id", attrs.OptionalString("id")},
                        {"t", SystemClock().Now().Unix()}};
    if (const auto to = node.attrs.find("to"); to != node.attrs.end())
      ack.emplace("from", to->second);
    session.Send(MakeNode("ack", std::move(ack)));
  }
  (void)SendKeys({}, session, sender, asked);
}

// Builds the lookup UpdateHash uses to find the value a mutation replaces. It holds references to
// both arguments, so it must be used while they live and before the records are changed.
tamsel::appstate::PreviousValueLookup PhoneAppState::PreviousValues(
    const std::map<Bytes, Record>& records, const tamsel::appstate::Mutations& mutations) {
  return [&records, &mutations](ByteView index_mac,
                                std::size_t position) -> Result<std::optional<Bytes>> {
    // Walks back from the mutation just before this one: position 2 looks at 1, then 0, and
    // position 0 goes straight to the stored records. The nearest earlier mutation of the same
    // index decides.
    for (std::size_t i = position; i-- > 0;) {
      const auto& earlier = mutations.Get(static_cast<int>(i));
      if (!Equal(ByteView(earlier.record().index().blob()), index_mac)) continue;
      // An index removed earlier in the same patch has no previous value, even if the stored
      // records still hold one.
      if (earlier.operation() != tamsel::appstate::kOperationSet) return std::nullopt;
      TRY_ASSIGN(const ByteView value_mac, tamsel::appstate::ValueMACOf(earlier));
      return ToBytes(value_mac);
    }
    const auto found = records.find(ToBytes(index_mac));
    if (found == records.end()) return std::nullopt;
    const std::string& blob = found->second.record.value().blob();
    // Stored blobs came in through Apply, which rejects those under 48 bytes, so the last 32 bytes
    // exist.
    return ToBytes(ByteView(blob).last(kMACSize));
  };
}

// Checks a patch completely before it touches the collection, so a failure at any step leaves
// records, hash and version as they were. The caller holds mutex_.
Result<void> PhoneAppState::Apply(const std::string& name, Collection& collection,
                                  WAServerSync::SyncdPatch patch) {
  using namespace tamsel::appstate;  // NOLINT: the MACs and their errors
  const SyncKey* patch_key = KeyLocked(ByteView(patch.keyid().id()));
  if (patch_key == nullptr) return Fail(kErrKeyNotFound);
  std::vector<std::optional<WAWebProtobufSyncAction::SyncActionValue>> values;
  for (int i = 0; i < patch.mutations_size(); ++i) {
    const WAServerSync::SyncdMutation& mutation = patch.mutations(i);
    const WAServerSync::SyncdRecord& record = mutation.record();
    const ByteView key_id(record.keyid().id());
    // Looked up for each record, since a record names its own key, which may differ from the one
    // the patch is sealed with.
    const SyncKey* key = KeyLocked(key_id);
    if (key == nullptr) return Fail(kErrKeyNotFound);
    const ByteView blob = ByteView(record.value().blob());
    if (blob.size() < kIVSize + kMACSize) return Fail(kErrMalformedValueBlob);
    const ByteView content = blob.first(blob.size() - kMACSize);
    // The content MAC covers the operation and key id as well as the bytes, so a value sealed for
    // a set can't be replayed as a removal. It is checked before decryption.
    if (!Equal(GenerateContentMAC(mutation.operation(), content, key_id, key->expanded),
               blob.last(kMACSize))) {
      return Fail(kErrMismatchingContentMAC, "mutation #{}: {}", i + 1,
                  kErrMismatchingContentMAC.text());
    }
    TRY_ASSIGN(const Bytes plaintext,
               Aes256CbcDecrypt(key->expanded.value_encryption, content.first(kIVSize),
                                content.subspan(kIVSize)));
    TRY_ASSIGN(const auto data, tamsel::Decode<WAWebProtobufSyncAction::SyncActionData>(plaintext));
    // Records are stored by index MAC, so the MAC sent in clear must belong to the index inside
    // the encrypted data. Otherwise a value could land under another setting.
    if (!Equal(GenerateIndexMAC(key->expanded, ByteView(data.index())),
               ByteView(record.index().blob()))) {
      return Fail(kErrMismatchingIndexMAC, "mutation #{}: {}", i + 1,
                  kErrMismatchingIndexMAC.text());
    }
    // A missing value is pushed too, which keeps values[i] in line with mutation i for the second
    // loop.
    values.push_back(data.has_value() ? std::optional(data.value()) : std::nullopt);
  }

  // The hash is advanced on a copy, which replaces the collection's state only at the end.
  HashState after = collection.state;
  const HashUpdate update =
      UpdateHash(after, patch.mutations(), PreviousValues(collection.records, patch.mutations()));
  if (update.error) return Fail(*update.error);
  ++after.version;
  // The client computed this MAC over the state it expects after the patch. A client whose hash
  // has drifted from the service's fails here, even when its version number matches.
  if (!Equal(GenerateSnapshotMAC(after.hash, after.version, name, patch_key->expanded),
             ByteView(patch.snapshotmac()))) {
    return Fail(kErrMismatchingLTHash);
  }
  // Takes the version worked out here: a collection at 4 checks the patch as number 5.
  TRY_ASSIGN(const MAC patch_mac,
             GeneratePatchMAC(patch, name, patch_key->expanded, after.version));
  if (!Equal(patch_mac, ByteView(patch.patchmac()))) return Fail(kErrMismatchingPatchMAC);

  // Runs in patch order, so the last mutation of an index wins, as in PreviousValues.
  for (int i = 0; i < patch.mutations_size(); ++i) {
    const WAServerSync::SyncdMutation& mutation = patch.mutations(i);
    const Bytes index_mac = ToBytes(ByteView(mutation.record().index().blob()));
    if (mutation.operation() == kOperationSet) {
      collection.records[index_mac] = {.record = mutation.record(),
                                       .value = values[static_cast<std::size_t>(i)].value_or(
                                           WAWebProtobufSyncAction::SyncActionValue()),
                                       .version = after.version};
    } else {
      collection.records.erase(index_mac);
    }
  }
  // Set only after the MACs were checked. Page relies on this number to choose which patches a
  // client lacks.
  patch.mutable_version()->set_version(after.version);
  collection.patches.push_back(std::move(patch));
  collection.state = after;
  return {};
}

// The index is fixed, so under the same key a new name replaces the old record. After RotateKey
// the index MAC differs and both records stay; Value then picks the newer.
Result<std::uint64_t> PhoneAppState::SetPushName(std::string_view name) {
  tamsel::appstate::MutationInfo info{.index = {"setting_pushName"}, .version = 1};
  info.value.mutable_pushnamesetting()->set_name(std::string(name));
  return Change({.type = std::string(tamsel::appstate::kPatchNameCriticalBlock),
                 .mutations = {std::move(info)}});
}

Result<std::uint64_t> PhoneAppState::AddContact(const JID& contact, std::string_view full_name) {
  // The device part is dropped from the JID, so a contact has one record whichever of its devices
  // was given.
  tamsel::appstate::MutationInfo info{.index = {"contact", contact.ToNonAD().String()},
                                      .version = 1};
  info.value.mutable_contactaction()->set_fullname(std::string(full_name));
  return Change({.type = std::string(tamsel::appstate::kPatchNameCriticalUnblockLow),
                 .mutations = {std::move(info)}});
}

// Makes a change on the phone's side and returns the collection's new version. Connected clients
// hear nothing of it until Announce is called or they query.
Result<std::uint64_t> PhoneAppState::Change(const tamsel::appstate::PatchInfo& change) {
  const std::lock_guard lock(mutex_);
  Collection* collection = Find(change.type);
  if (collection == nullptr) return Fail("no collection {}", change.type);
  // One time for all mutations of the patch.
  const Time at = change.timestamp.IsZero() ? SystemClock().Now() : change.timestamp;
  // key_id_ only ever takes ids from AddKeyLocked and keys stay stored, so this lookup finds one.
  const tamsel::appstate::ExpandedAppStateKeys& keys = KeyLocked(key_id_)->expanded;
  WAServerSync::SyncdPatch patch;
  for (const tamsel::appstate::MutationInfo& info : change.mutations) {
    TRY_ASSIGN(*patch.add_mutations(), tamsel::appstate::EncodeMutation(keys, key_id_, info, at));
  }
  HashState after = collection->state;
  const tamsel::appstate::HashUpdate update = tamsel::appstate::UpdateHash(
      after, patch.mutations(), PreviousValues(collection->records, patch.mutations()));
  if (update.error) return Fail(*update.error);
  // Sealing needs the hash and version as they will be after the patch. Apply works out the same
  // two from the unchanged collection and compares the MACs.
  ++after.version;
  TRY(tamsel::appstate::SealPatch(patch, change.type, key_id_, keys, after));
  // Checked like an upload, which also proves the sealing.
  TRY(Apply(change.type, *collection, std::move(patch)));
  return collection->state.version;
}

// Sends the whole collection in plain records inside one encrypted phone message, for a client
// that can't rebuild its state from patches. Returns the version the snapshot stands for.
Result<std::uint64_t> PhoneAppState::SendRecovery(const Context& ctx, Session& session,
                                                  const JID& to, std::string_view name) {
  using namespace tamsel::appstate;  // NOLINT: the value blob's layout
  WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery recovery;
  {
    const std::lock_guard lock(mutex_);
    const Collection* collection = Find(name);
    if (collection == nullptr) return Fail("no collection {}", name);
    recovery.set_collectionname(std::string(name));
    recovery.mutable_version()->set_version(collection->state.version);
    recovery.set_collectionlthash(ToString(collection->state.hash));
    // Each record is decrypted with its own key and sent with that key's id and its value MAC, as
    // the decrypted value alone carries neither.
    for (const auto& [index_mac, record] : collection->records) {
      const ByteView key_id(record.record.keyid().id());
      const SyncKey* key = KeyLocked(key_id);
      if (key == nullptr) return Fail(kErrKeyNotFound);
      const ByteView blob(record.record.value().blob());
      const ByteView content = blob.first(blob.size() - kMACSize);
      TRY_ASSIGN(const Bytes plaintext,
                 Aes256CbcDecrypt(key->expanded.value_encryption, content.first(kIVSize),
                                  content.subspan(kIVSize)));
      auto* plain = recovery.add_mutationrecords();
      if (!plain->mutable_value()->ParseFromArray(plaintext.data(),
                                                  static_cast<int>(plaintext.size()))) {
        return Fail("a stored record of {} does not decode", name);
      }
      plain->set_keyid(ToString(key_id));
      plain->set_mac(ToString(blob.last(kMACSize)));
    }
  }
  TRY_ASSIGN(const std::string snapshot, tamsel::Encode(recovery));
  WAWebProtobufsE2E::Message message;
  auto* protocol = message.mutable_protocolmessage();
  protocol->set_type(
      WAWebProtobufsE2E::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
  auto* response = protocol->mutable_peerdataoperationrequestresponsemessage();
  response->set_peerdataoperationrequesttype(
      WAWebProtobufsE2E::COMPANION_SYNCD_SNAPSHOT_FATAL_RECOVERY);
  response->set_stanzaid(fmt::format("RECOVERY-{}", name));
  auto* answer =
      response->add_peerdataoperationresult()->mutable_syncdsnapshotfatalrecoveryresponse();
  answer->set_collectionsnapshot(snapshot);
  answer->set_iscompressed(false);
  // The lock was released above because SendPhoneMessage takes it.
  TRY(SendPhoneMessage(ctx, session, to, message));
  // Read from the message, not the collection, which may have moved on since the lock was
  // released.
  return recovery.version().version();
}

// Tells a client that a collection has reached a version, without the changes themselves. Ids
// share their counter with the phone's messages: after PHONE000004 comes SYNC000005. An unknown
// name gives version 0.
Node PhoneAppState::NotificationLocked(std::string_view name) {
  const Collection* collection = Find(name);
  const std::uint64_t version = collection != nullptr ? collection->state.version : 0;
  return MakeNode(
      "notification",
      {{"from", tamsel::kServerJID},
       {"id", fmt::format("SYNC{:06}", ++messages_)},
       {"type", Text("server_sync")},
       {"t", SystemClock().Now().Unix()}},
      std::vector<Node>{MakeNode("collection", {{"name", std::string(name)},
                                                {"version", static_cast<std::int64_t>(version)}})});
}

// Built under the lock and sent without it. False means the session didn't take the notification.
bool PhoneAppState::Announce(Session& session, std::string_view name) {
  Node notification;
  {
    const std::lock_guard lock(mutex_);
    notification = NotificationLocked(name);
  }
  return session.Send(notification);
}

// Replaces the listener set before; an empty one stops the notifications after uploads.
void PhoneAppState::OnChange(ChangeListener listener) {
  const std::lock_guard lock(mutex_);
  on_change_ = std::move(listener);
}

// Writes the collection's current records as a snapshot for later queries to offer. The patches
// are kept, so clients that don't ask for a snapshot can still catch up from any version.
Result<void> PhoneAppState::Compact(std::string_view name) {
  const std::lock_guard lock(mutex_);
  Collection* collection = Find(name);
  if (collection == nullptr) return Fail("no collection {}", name);
  WAServerSync::SyncdSnapshot snapshot;
  snapshot.mutable_version()->set_version(collection->state.version);
  for (const auto& [index_mac, record] : collection->records) {
    *snapshot.add_records() = record.record;
  }
  // Sealed with the current key, though records inside may name older ones.
  snapshot.set_mac(ToString(tamsel::appstate::GenerateSnapshotMAC(
      collection->state.hash, collection->state.version, name, KeyLocked(key_id_)->expanded)));
  snapshot.mutable_keyid()->set_id(ToString(key_id_));
  TRY_ASSIGN(const std::string encoded, tamsel::Encode(snapshot));
  // Kept as the media hosts keep it: encrypted as app-state media under a key of its own.
  const Bytes media_key = RandomBytes(32);
  const tamsel::MediaKeys keys = tamsel::GetMediaKeys(media_key, tamsel::MediaType::kAppState);
  TRY_ASSIGN(Bytes blob, Aes256CbcEncrypt(keys.cipher_key, keys.iv, encoded));
  // The MAC covers the IV and then the ciphertext; a shortened form of it is appended to the blob.
  const ByteArray<32> mac = HmacSha256(keys.mac_key, {keys.iv, blob});
  Append(blob, ByteView(mac).first(tamsel::kMediaHmacLength));

  collection->snapshot_version = collection->state.version;
  WAServerSync::ExternalBlobReference& reference = collection->snapshot;
  reference.set_mediakey(ToString(media_key));
  reference.set_directpath(
      fmt::format("/v/t62.app-state/{}-{}", name, collection->snapshot_version));
  reference.set_filesha256(ToString(Sha256(encoded)));
  // Hashes the blob with its MAC already appended, while the hash above is of the unencrypted
  // snapshot. It must also come before the blob is moved away.
  reference.set_fileencsha256(ToString(Sha256(blob)));
  reference.set_filesizebytes(encoded.size());
  blobs_[reference.directpath()] = std::move(blob);
  return {};
}

std::optional<Bytes> PhoneAppState::Blob(std::string_view direct_path) const {
  const std::lock_guard lock(mutex_);
  const auto found = blobs_.find(direct_path);
  if (found == blobs_.end()) return std::nullopt;
  return found->second;
}

// Builds one collection's answer: the error if any, the snapshot if asked for and made, then up to
// page_size_ patches newer than the client's version.
Node PhoneAppState::Page(const std::string& name, Collection& collection, std::uint64_t after,
                         bool with_snapshot, tamsel::AttrMap attrs, std::optional<Node> error) {
  std::vector<Node> children;
  if (error) children.push_back(std::move(*error));
  if (with_snapshot && collection.snapshot_version > 0) {
    children.push_back(MakeNode("snapshot", {}, ToBytes(*tamsel::Encode(collection.snapshot))));
    // Patches already in the snapshot are skipped. With a snapshot at 3, patches up to 6 and a
    // page size of 2, the client gets the snapshot, patches 4 and 5, and has_more_patches.
    after = collection.snapshot_version;
  }
  std::vector<Node> patches;
  bool more = false;
  for (const WAServerSync::SyncdPatch& patch : collection.patches) {
    if (patch.version().version() <= after) continue;
    // Tested only when a further patch is due, so a page that ends exactly at the last patch isn't
    // marked as having more.
    if (static_cast<int>(patches.size()) == page_size_) {
      more = true;
      break;
    }
    patches.push_back(MakeNode("patch", {}, ToBytes(*tamsel::Encode(patch))));
  }
  if (!patches.empty()) children.push_back(MakeNode("patches", {}, std::move(patches)));
  attrs.insert_or_assign("name", name);
  if (more) attrs.insert_or_assign("has_more_patches", Text("true"));
  return MakeNode("collection", std::move(attrs), std::move(children));
}

// Answers the query first and notifies afterwards. The listener runs without the lock, so it may
// call back into this object.
void PhoneAppState::OnQuery(Session& session, const Node& iq) {
  std::vector<Node> notifications;
  ChangeListener listener;
  {
    const std::lock_guard lock(mutex_);
    const std::vector<std::string> changed = AnswerLocked(session, iq);
    // Checked after the answer is sent; without a listener no notification is built and no message
    // number is used up.
    if (!on_change_) return;
    for (const std::string& name : changed) notifications.push_back(NotificationLocked(name));
    listener = on_change_;
  }
  for (const Node& notification : notifications) listener(session, notification);
}

// Answers each collection in the query in turn, as a fetch or an upload, and returns the names
// whose uploads were accepted. The caller holds mutex_.
std::vector<std::string> PhoneAppState::AnswerLocked(Session& session, const Node& iq) {
  std::vector<std::string> changed;
  std::vector<Node> answers;
  for (const Node& request : iq.GetChildByTag({"sync"}).GetChildrenByTag("collection")) {
    tamsel::AttrUtility attrs = tamsel::AttrGetter(request);
    const std::string name = attrs.String("name");
    const std::uint64_t version = attrs.GetUint64("version", false).first;
    const bool snapshot = attrs.OptionalString("return_snapshot") == "true";
    Collection* collection = Find(name);
    // A request without a name or for an unknown collection ends the query with a single 400 in
    // place of the separate answers.
    if (!attrs.OK() || collection == nullptr) {
      session.Send(IQError(iq, 400, "bad-request"));
      return {};
    }
    const auto [upload, uploading] = request.GetOptionalChildByTag({"patch"});
    if (!uploading) {
      answers.push_back(Page(name, *collection, version, snapshot, {}, std::nullopt));
      continue;
    }
    const tamsel::AttrMap refused{{"type", Text("error")}};
    // An upload must build on the current version. A client at 6 with the collection at 7 gets a
    // 409 along with patch 7, so it can catch up and try again. RefuseNextUploads forces the same
    // answer.
    if (refuse_next_ > 0 || version != collection->state.version) {
      refuse_next_ = std::max(0, refuse_next_ - 1);
      ++refused_;
      last_refusal_ = "conflict";
      answers.push_back(
          Page(name, *collection, version, false, refused,
               MakeNode("error", {{"code", Text("409")}, {"text", Text("conflict")}})));
      continue;
    }
    const std::optional<ByteView> bytes = upload->BytesContent();
    // Stands as the refusal when the patch node holds no bytes.
    Result<void> applied = Fail("the patch is no patch");
    if (bytes) {
      if (auto patch = tamsel::Decode<WAServerSync::SyncdPatch>(*bytes)) {
        applied = Apply(name, *collection, *std::move(patch));
      } else {
        applied = Fail(patch.error());
      }
    }
    if (!applied) {
      ++refused_;
      last_refusal_ = applied.error().text();
      // Unlike a conflict, a patch that fails its checks comes back with no patches, only the
      // reason.
      answers.push_back(MakeNode(
          "collection", {{"name", name}, {"type", Text("error")}},
          std::vector<Node>{MakeNode("error", {{"code", Text("400")}, {"text", last_refusal_}})}));
      continue;
    }
    ++accepted_;
    changed.push_back(name);
    // Apply has already raised the version, so this is the one the client's next upload must name.
    answers.push_back(MakeNode(
        "collection",
        {{"name", name}, {"version", static_cast<std::int64_t>(collection->state.version)}}));
  }
  session.Send(IQResult(iq, std::vector<Node>{MakeNode("sync", {}, std::move(answers))}));
  return changed;
}

// Returns a setting as the service now holds it, or nothing if the index can't be encoded, the
// collection is unknown or no record matches.
std::optional<WAWebProtobufSyncAction::SyncActionValue> PhoneAppState::Value(
    std::string_view name, const std::vector<std::string>& index) const {
  const Result<std::string> json = tamsel::appstate::EncodeIndex(index);
  if (!json) return std::nullopt;
  const std::lock_guard lock(mutex_);
  const Collection* collection = Find(name);
  if (collection == nullptr) return std::nullopt;
  // The index has a MAC under each key; the record set last is the setting.
  const Record* latest = nullptr;
  for (const auto& [key_id, key] : keys_) {
    const Bytes index_mac =
        ToBytes(tamsel::appstate::GenerateIndexMAC(key.expanded, ByteView(*json)));
    const auto found = collection->records.find(index_mac);
    if (found == collection->records.end()) continue;
    // A name set under one key at version 3 and under the next at version 5 has two records; the
    // one from version 5 is returned.
    if (latest == nullptr || found->second.version > latest->version) latest = &found->second;
  }
  if (latest == nullptr) return std::nullopt;
  return latest->value;
}

// An unknown collection reads as 0 and isn't reported as an error.
std::uint64_t PhoneAppState::version(std::string_view name) const {
  const std::lock_guard lock(mutex_);
  const Collection* collection = Find(name);
  return collection == nullptr ? 0 : collection->state.version;
}

int PhoneAppState::accepted_uploads() const {
  const std::lock_guard lock(mutex_);
  return accepted_;
}

// Counts conflicts, forced ones included, as well as patches that failed their checks.
int PhoneAppState::refused_uploads() const {
  const std::lock_guard lock(mutex_);
  return refused_;
}

// Stays as it was after an accepted upload, so read it together with the count of refusals.
std::string PhoneAppState::last_refusal() const {
  const std::lock_guard lock(mutex_);
  return last_refusal_;
}

void PhoneAppState::set_page_size(int patches) {
  const std::lock_guard lock(mutex_);
  // At least one, since a page of no patches would still say there are more and the client would
  // never get ahead.
  page_size_ = std::max(1, patches);
}

void PhoneAppState::RefuseNextUploads(int count) {
  const std::lock_guard lock(mutex_);
  // Replaces what is left of an earlier count and doesn't add to it. A real version conflict uses
  // up one of the forced refusals too.
  refuse_next_ = count;
}

}  // namespace ostrel::sandbox
