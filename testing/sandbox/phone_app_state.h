#pragma once

// The account's app state as the phone and the service keep it between them, for the sandbox:
// the five collections, each a chain of patches under one LTHash with an optional snapshot, and
// the sync key the phone shares with its companions. It answers the client's fetches page by
// page, takes an uploaded patch only after checking every MAC and the LTHash on top of the latest
// version, refuses one built on an older version as a conflict that carries the patches missing,
// and makes changes of its own as the phone does. Once it has shared its keys with a device it
// answers that device's key requests, as the phone answers its companions.
//
// Thread-safe: queries arrive on the sessions' readers while a test changes things.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "tamsel/appstate/encode.h"
#include "tamsel/appstate/hash_state.h"
#include "tamsel/appstate/keys.h"
#include "testing/sandbox/peer_device.h"
#include "testing/sandbox/sandbox.h"

namespace WAWebProtobufsE2E {
class Message;
}

namespace ostrel::sandbox {

class PhoneAppState {
 public:
  // Takes over the sandbox's "w:sync:app:state" queries. The phone's own messages come from
  // `phone`, the account's primary device, whose identity key is `identity`.
  PhoneAppState(Sandbox& sandbox, JID phone, tamsel::KeyPair identity);

  // The key that the phone's changes and snapshots are protected with from now on.
  Bytes key_id() const;
  // The phone moves to a new sync key, as it does when a companion is removed: its later changes
  // and snapshots are protected with it, while what it made before keeps the older keys. The new
  // key reaches a client only with the next ShareKey or when the client asks for it. Returns its
  // id.
  Bytes RotateKey();

  // Sends every sync key to the client's device `to` on `session`, as the phone does after a
  // pairing, inside their end-to-end session. From then on the phone answers the key requests
  // that the device sends its own account ("category" "peer"), with the keys asked for that it
  // has: it takes the sandbox's "message" handler over and passes every other node on to the one
  // there was. So a network of the sandbox (`network.h`) must be made before the first share.
  // `to` is the device under its phone number, as it logs in.
  Result<void> ShareKey(const Context& ctx, Session& session, const JID& to);
  // The key requests that the phone has read from its linked devices.
  int key_requests() const;
  // The phone's own device, with the sessions that its shares started with the linked devices.
  PeerDevice& device() { return phone_; }

  // A change made on the phone: one patch of its collection. Returns the version it made.
  Result<std::uint64_t> Change(const tamsel::appstate::PatchInfo& change);
  // The account's own name, as the user sets it on the phone: a "setting_pushName" record of
  // "critical_block", which each device takes as its push name when it syncs. Returns the
  // version it made.
  Result<std::uint64_t> SetPushName(std::string_view name);
  // A contact in the phone's address book, under `full_name`: a "contact" record of
  // "critical_unblock_low", which each device takes into its contact list when it syncs.
  Result<std::uint64_t> AddContact(const JID& contact, std::string_view full_name);
  // Tells the client on `session` that `name` has changed ("server_sync").
  bool Announce(Session& session, std::string_view name);
  // Called, outside the lock, with the "server_sync" notification of each collection that an
  // upload of the device on `from` has changed: the service tells the account's other devices
  // with it. Replaces any listener before.
  using ChangeListener = std::function<void(const Session& from, const Node& notification)>;
  void OnChange(ChangeListener listener);
  // Sends the client's device `to` on `session` the collection `name` as it stands, in plain
  // text, as the phone answers a device's request to recover from a fatal app-state error.
  // Returns the version sent.
  Result<std::uint64_t> SendRecovery(const Context& ctx, Session& session, const JID& to,
                                     std::string_view name);
  // The collection's snapshot moves up to its latest version; a full sync starts there.
  Result<void> Compact(std::string_view name);

  // The phone's view of one setting: the action of the live record at `index`, if there is one.
  std::optional<WAWebProtobufSyncAction::SyncActionValue> Value(
      std::string_view name, const std::vector<std::string>& index) const;
  std::uint64_t version(std::string_view name) const;
  // Uploads taken, and those refused, whatever the reason.
  int accepted_uploads() const;
  int refused_uploads() const;
  // Why the last upload was refused, empty when none was.
  std::string last_refusal() const;

  // Patches per answer; an answer with more to come says so.
  void set_page_size(int patches);
  // Refuses the next `count` uploads as conflicts even when they build on the latest version.
  void RefuseNextUploads(int count);

  // The encrypted snapshot blob at `direct_path` (the path of a media address, without its
  // query), as a media host serves it; nothing for a path it never made.
  std::optional<Bytes> Blob(std::string_view direct_path) const;

 private:
  struct SyncKey {
    Bytes data;
    tamsel::appstate::ExpandedAppStateKeys expanded;
    std::int64_t timestamp = 0;  // Unix milliseconds; the newest key is the latest
  };
  struct Record {
    WAServerSync::SyncdRecord record;
    WAWebProtobufSyncAction::SyncActionValue value;
    std::uint64_t version = 0;  // of the patch that set it
  };
  struct Collection {
    tamsel::appstate::HashState state;
    std::map<Bytes, Record> records;                // live records by index MAC
    std::vector<WAServerSync::SyncdPatch> patches;  // the chain after the snapshot
    std::uint64_t snapshot_version = 0;             // 0: no snapshot, the chain starts at 1
    WAServerSync::ExternalBlobReference snapshot;   // where its blob lies, once there is one
  };

  // The value MAC that an index had before the mutation at a position: from the nearest earlier
  // mutation of the patch, else from the collection's live records.
  static tamsel::appstate::PreviousValueLookup PreviousValues(
      const std::map<Bytes, Record>& records, const tamsel::appstate::Mutations& mutations);
  void OnQuery(Session& session, const Node& iq);
  // Needs mutex_. Answers `iq`; gives the collections that its uploads changed.
  std::vector<std::string> AnswerLocked(Session& session, const Node& iq);
  // Needs mutex_.
  Node NotificationLocked(std::string_view name);
  // A message stanza from a client: a key request to the account is answered here, anything else
  // goes to `others`.
  void OnMessage(Session& session, const Node& node, const Sandbox::NodeHandler& others);
  // One end-to-end message of the phone to the device `to`, as a peer message.
  Result<void> SendPhoneMessage(const Context& ctx, Session& session, const JID& to,
                                const WAWebProtobufsE2E::Message& message);
  // One key-share message of the keys `key_ids` (those of them that the phone has) to `to`.
  Result<void> SendKeys(const Context& ctx, Session& session, const JID& to,
                        const std::vector<Bytes>& key_ids);
  // Needs mutex_. The key `key_id` names, or none.
  const SyncKey* KeyLocked(ByteView key_id) const;
  Bytes AddKeyLocked();
  Node Page(const std::string& name, Collection& collection, std::uint64_t after,
            bool with_snapshot, tamsel::AttrMap attrs, std::optional<Node> error);
  // Checks `patch` as the next one of `collection` and applies it; changes nothing on failure.
  Result<void> Apply(const std::string& name, Collection& collection,
                     WAServerSync::SyncdPatch patch);
  Collection* Find(std::string_view name);
  const Collection* Find(std::string_view name) const;

  Sandbox& sandbox_;
  PeerDevice phone_;

  mutable std::mutex mutex_;
  std::map<Bytes, SyncKey> keys_;  // guarded by mutex_
  Bytes key_id_;                   // guarded by mutex_; the one the phone protects with now
  bool answering_ = false;         // guarded by mutex_; once it takes the "message" handler
  int key_requests_ = 0;           // guarded by mutex_
  std::map<std::string, Collection, std::less<>> collections_;  // guarded by mutex_
  std::map<std::string, Bytes, std::less<>> blobs_;             // guarded by mutex_
  int page_size_ = 10;                                          // guarded by mutex_
  int refuse_next_ = 0;                                         // guarded by mutex_
  int accepted_ = 0;                                            // guarded by mutex_
  int refused_ = 0;                                             // guarded by mutex_
  std::string last_refusal_;                                    // guarded by mutex_
  int messages_ = 0;                                            // guarded by mutex_
  ChangeListener on_change_;                                    // guarded by mutex_
};

}  // namespace ostrel::sandbox
