#pragma once

// Keeps the device's copy of the account's app state in step with the server: fetches collections
// page by page, decodes and stores them, reports each change as an event, asks the account's own
// devices for sync keys it lacks, applies the primary device's recovery answer, and uploads the
// device's own changes.
//
// Thread-safe. Synchronisation runs of all collections are serialised by sync_mutex(), which a
// run holds across its queries. Every decode or store of a collection (a full sync's reset, a
// run's page, a sent patch's conflict, a recovery answer, a rebuild of the caller's) is serialised
// by decode_mutex(), which is never held across the network; a run whose collection moved
// meanwhile goes on from the new version. Events are dispatched outside both, so that an event
// handler may synchronise again: a decoding failure is reported (AppStateSyncError) on the task
// that met it once the locks are released, before the call that met it returns and before any
// event of what that call stored.

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/time.h"
#include "tamsel/appstate/encode.h"
#include "tamsel/appstate/events.h"
#include "tamsel/appstate/patch_list.h"
#include "tamsel/appstate/processor.h"
#include "tamsel/binary/node.h"
#include "tamsel/connection/client.h"

namespace WAWebProtobufsE2E {
class Message;
class
    PeerDataOperationRequestResponseMessage_PeerDataOperationResult_SyncDSnapshotFatalRecoveryResponse;
}  // namespace WAWebProtobufsE2E

namespace ostrel::tamsel::appstate {

using FatalRecoveryResponse = WAWebProtobufsE2E::
    PeerDataOperationRequestResponseMessage_PeerDataOperationResult_SyncDSnapshotFatalRecoveryResponse;

// A refusal of an uploaded patch because another device's patch came first. It also matches
// kErrAppStateUpdate, like every refusal.
inline constexpr ErrorKind kErrAppStateConflict{"app state patch conflicts with a newer one"};

struct AppStateSyncOptions {
  // Full syncs and recoveries also report each mutation, not only the chats' settings and their
  // completion.
  bool emit_events_on_full_sync = false;
  // Logs every decoded mutation at debug level: its collection, operation, index and MACs, never
  // its decoded value, which can hold media keys and call-link tokens.
  bool debug_logs = false;
  // Sync keys asked for are asked again only after this long.
  Duration key_request_interval = 24h;
};

// The contact names among `mutations` of a snapshot, for one bulk write, and the other mutations
// in their order.
std::pair<std::vector<Mutation>, std::vector<ContactEntry>> FilterContacts(
    const std::vector<Mutation>& mutations);

class AppStateSync {
 public:
  // What the client lends: requests, event handlers, blob downloads and messages to its own
  // devices.
  struct Services {
    std::function<Result<Node>(const Context&, InfoQuery)> send_iq;
    // True when a handler reported failure.
    std::function<bool(const AppStateEvent&)> dispatch;
    DownloadExternalFunc download;
    std::function<Result<void>(const Context&, const WAWebProtobufsE2E::Message&)>
        send_peer_message;

    // The requests and event handlers of `client`, which must outlive the synchroniser; the
    // download and the peer send stay to be filled in.
    static Services Of(Client& client);
  };

  // `clock` must outlive this object. Background work (key requests, events of sent
  // patches) runs on tasks that the destructor stops and joins; events already queued are
  // dispatched first.
  AppStateSync(std::shared_ptr<Device> device, Logger log, Services services,
               AppStateSyncOptions options = {}, const Clock& clock = SystemClock());
  ~AppStateSync();

  // Synchronises one collection and then dispatches its events in order. A full sync, or the
  // first of a collection, starts from the snapshot and reports the chats' mutes, pins and
  // archive flags (the state a new device must show) and then its completion. On failure
  // the pages already stored are dispatched too, then the error is returned.
  Result<void> FetchAppState(const Context& ctx, const std::string& name, bool full_sync,
                             bool only_if_not_synced);
  // The same run, returning its events instead of dispatching them. With an error, the events
  // of what was stored before it; a decoding failure is still reported at once.
  struct Run {
    std::vector<AppStateEvent> events;
    std::optional<Error> error;
  };
  Run FetchAppStateEvents(const Context& ctx, const std::string& name, bool full_sync,
                          bool only_if_not_synced);
  // One fetch query and its parsed answer. Takes no lock.
  Result<PatchList> FetchAppStatePatches(const Context& ctx, const std::string& name,
                                         std::uint64_t from_version, bool snapshot);

  // Uploads one change and fetches the collection again once the server accepts it. A conflict
  // is resolved once: the patches the refusal carries are applied and the change is re-encoded.
  // Only the refetch waits for sync_mutex().
  Result<void> SendAppState(const Context& ctx, const PatchInfo& patch, bool allow_retry = true);

  // Tells the server that the account's state of `clean_type` is clean as of `at`.
  Result<void> MarkNotDirty(const Context& ctx, const std::string& clean_type, Time at);

  // Applies the primary device's answer to a recovery request when it is newer than what is
  // stored. Logs every failure; false only when an event handler reported failure.
  bool HandleAppStateRecovery(const Context& ctx, const std::string& request_id,
                              const std::vector<const FatalRecoveryResponse*>& results);

  // The own phone shared the sync keys `key_ids`, which are stored now: fetches the five
  // collections in order on a task of its own, every one of them when a key answers a request of
  // this client, else only those never synchronised. Failures are logged; the next collection is
  // fetched all the same.
  void HandleKeyShare(const std::vector<Bytes>& key_ids);

  // When a sync key was last asked of the account's own devices, for telling an answer from an
  // unrequested share; nothing when it never was.
  std::optional<Time> KeyRequestedAt(ByteView key_id);

  Processor& processor() { return processor_; }
  // Held across a whole synchronisation run, queries included. A caller that rebuilds a
  // collection on its own takes it to keep runs away, and takes decode_mutex() around each of its
  // decodes, after this one, to keep the recovery answers and sent patches' conflicts away.
  std::mutex& sync_mutex() { return sync_mutex_; }
  std::mutex& decode_mutex() { return decode_mutex_; }

 private:
  friend class ::ostrel::tamsel::DangerousInternalClient;
  struct Applied {
    HashState state;
    std::optional<Error> error;
    // The stored collection was no longer at the state the patches were fetched for; nothing was
    // applied, and `state` is the stored one.
    bool moved = false;
    // A decoding failure other than a missing key, still to be reported.
    std::optional<events::AppStateSyncError> failure;
  };
  Run UnlockedFetch(const Context& ctx, const std::string& name, bool full_sync,
                    bool only_if_not_synced, std::optional<events::AppStateSyncError>& failure);
  // Decodes and stores one page under decode_mutex_, and reports its failure, if any, once that
  // lock is released; the caller must hold no other app-state lock.
  Applied ApplyAppStatePatches(const Context& ctx, const std::string& name, HashState state,
                               const PatchList& list, bool full_sync,
                               std::vector<AppStateEvent>* events);
  // The same, leaving the failure for the caller to report.
  Applied DecodePage(const Context& ctx, const std::string& name, HashState state,
                     const PatchList& list, bool full_sync, std::vector<AppStateEvent>* events);
  void Report(const std::optional<events::AppStateSyncError>& failure);
  Result<void> CollectEventsToDispatch(const Context& ctx, const std::string& name,
                                       const std::vector<Mutation>& mutations, bool full_sync,
                                       std::vector<AppStateEvent>* events);
  std::optional<AppStateEvent> DispatchAppState(const Context& ctx, const std::string& name,
                                                const Mutation& mutation, bool full_sync);
  void LogMutation(const std::string& name, const Mutation& mutation) const;
  void RequestMissingAppStateKeys(const Context& ctx, const PatchList& list);
  Result<void> RequestAppStateKeys(const Context& ctx, const std::vector<Bytes>& key_ids);
  // Stops at the first handler that fails; true then.
  bool DispatchAll(const std::vector<AppStateEvent>& events);
  // Queues the events for the background worker, which dispatches one batch after another in
  // the order queued, so that a later change is never overtaken by an earlier one.
  void DispatchInBackground(std::vector<AppStateEvent> events);

  std::shared_ptr<Device> device_;
  Logger log_;
  Services services_;
  AppStateSyncOptions options_;
  const Clock& clock_;
  Processor processor_;
  std::mutex sync_mutex_;
  std::mutex decode_mutex_;  // taken after sync_mutex_ where both are

  std::shared_mutex key_requests_mutex_;
  std::map<Bytes, Time> key_requests_;  // guarded by key_requests_mutex_

  WorkerPool dispatches_{Context(), "app state events", 1};  // a serial queue
  TaskGroup tasks_;  // last: its threads use everything above, the queue included
};

}  // namespace ostrel::tamsel::appstate
