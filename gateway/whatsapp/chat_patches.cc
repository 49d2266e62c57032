/*
 * Turns pin, mute, archive and read requests into app-state patches and sends them, mending a
 * stale local copy on the way. Each action parses the address, builds its patch and hands both to
 * SendAppStatePatch. A refusal that IsStaleState recognises leads to FetchAppStateSkipValidation,
 * which drops the collection's stored state and pages it in again, and then to one more send. The
 * rebuild takes the sync lock first and the decode lock inside it, the order the client keeps too;
 * the reverse order could deadlock.
 */
#include "gateway/whatsapp/chat_patches.h"

#include <optional>
#include <utility>

#include "gateway/whatsapp/jid_text.h"
#include "tamsel/appstate/keys.h"
#include "tamsel/appstate/processor.h"
#include "tamsel/appstate/sync.h"

namespace ostrel::gateway::whatsapp {

namespace appstate = tamsel::appstate;

namespace {

// The server's refusal of a patch built on a stale copy, and our own finding that the copy no
// longer hashes as the server's does. Older layers only say so in their text.
bool IsStaleState(const Error& error) {
  if (error.Is(appstate::kErrAppStateConflict) || error.Is(appstate::kErrMismatchingLTHash)) {
    return true;
  }
  // Case matters here: "mismatching LTHash after sending" matches, while a text that says only
  // "409" does not and has to be recognised by its kind above.
  const std::string& text = error.text();
  return text.find("conflict") != std::string::npos || text.find("LTHash") != std::string::npos;
}

Result<tamsel::JID> Target(std::string_view remote_id) { return ParseRemoteID(remote_id); }

}  // namespace

// The lambdas keep a reference to `sync` and the mutexes are borrowed pointers, so `sync` must
// outlive the Services and any ChatPatches made from them.
ChatPatches::Services ChatPatches::Of(appstate::AppStateSync& sync) {
  return Services{
      .send = [&sync](const Context& ctx,
                      const appstate::PatchInfo& patch) { return sync.SendAppState(ctx, patch); },
      .fetch = [&sync](
                   const Context& ctx, const std::string& name, std::uint64_t from,
                   bool snapshot) { return sync.FetchAppStatePatches(ctx, name, from, snapshot); },
      .sync_mutex = &sync.sync_mutex(),
      .decode_mutex = &sync.decode_mutex()};
}

ChatPatches::ChatPatches(std::shared_ptr<tamsel::Device> device, Services services, Logger log,
                         std::string channel_id)
    : device_(std::move(device)),
      services_(std::move(services)),
      log_(std::move(log)),
      channel_id_(std::move(channel_id)) {}

Result<void> ChatPatches::PinChat(const Context& ctx, std::string_view remote_id, bool pin) {
  // A bad address returns here, before anything is built or sent. Further on, `remote_id` serves
  // the log alone; the patch carries the parsed target.
  TRY_ASSIGN(const tamsel::JID target, Target(remote_id));
  return SendAppStatePatch(ctx, "PinChat", remote_id, appstate::BuildPin(target, pin));
}

Result<void> ChatPatches::MuteChat(const Context& ctx, std::string_view remote_id, bool mute,
                                   std::int64_t mute_end_unix_milli) {
  TRY_ASSIGN(const tamsel::JID target, Target(remote_id));
  std::optional<std::int64_t> end;
  // For mute with end 0 or -5 `end` stays empty, and the built patch carries the end timestamp -1.
  // For an unmute no timestamp is written, whatever end was passed.
  if (mute && mute_end_unix_milli > 0) end = mute_end_unix_milli;
  return SendAppStatePatch(ctx, "MuteChat", remote_id, appstate::BuildMuteAbs(target, mute, end));
}

Result<void> ChatPatches::ArchiveChat(const Context& ctx, std::string_view remote_id,
                                      bool archive) {
  TRY_ASSIGN(const tamsel::JID target, Target(remote_id));
  return SendAppStatePatch(ctx, "ArchiveChat", remote_id,
                           appstate::BuildArchive(target, archive, Time(), std::nullopt));
}

Result<void> ChatPatches::MarkChatRead(const Context& ctx, std::string_view remote_id, bool read) {
  TRY_ASSIGN(const tamsel::JID target, Target(remote_id));
  return SendAppStatePatch(ctx, "MarkChatRead", remote_id,
                           appstate::BuildMarkChatAsRead(target, read, Time(), std::nullopt));
}

Result<void> ChatPatches::SendAppStatePatch(const Context& ctx, std::string_view op,
                                            std::string_view remote_id,
                                            const appstate::PatchInfo& patch) {
  auto sent = services_.send(ctx, patch);
  // Success and failures of other kinds leave here after a single send, with the stored collection
  // untouched.
  if (sent || !IsStaleState(sent.error())) return sent;
  log_.Warn("app state conflict: resyncing without MAC validation and retrying",
            {{"channelId", channel_id_},
             {"op", op},
             {"remoteId", remote_id},
             {"error", sent.error().text()}});
  // `patch.type` names the collection to rebuild. If that fails, the caller gets the rebuild's
  // error; the refusal that led to it is only in the log.
  if (auto rebuilt = FetchAppStateSkipValidation(ctx, patch.type); !rebuilt) {
    log_.Warn("app state resync failed",
              {{"channelId", channel_id_}, {"op", op}, {"error", rebuilt.error().text()}});
    return rebuilt;
  }
  // There is no loop: a second stale refusal goes back to the caller, so one call makes at most
  // two sends and one rebuild.
  auto retried = services_.send(ctx, patch);
  if (!retried) {
    log_.Warn("app state patch retry failed after resync", {{"channelId", channel_id_},
                                                            {"op", op},
                                                            {"remoteId", remote_id},
                                                            {"error", retried.error().text()}});
  }
  return retried;
}

// Resets the collection, then fetches and decodes page by page until the server announces no more.
// An error after the reset does not bring the old rows back.
Result<void> ChatPatches::FetchAppStateSkipValidation(const Context& ctx, const std::string& name) {
  const std::shared_ptr<tamsel::AppStateStore> store = device_->AppState();
  // Starts at version 0, which is also what the store reports once the reset has removed the row,
  // so the first page passes the version check below.
  appstate::HashState state;
  {
    // The client's synchronisation runs wait for the whole rebuild; its other decodes (recovery
    // answers, a sent patch's conflict) take only the decode lock, which is never held across a
    // query. They are let in between pages, and a page is decoded only on what this rebuild
    // itself stored last.
    const std::lock_guard sync_lock(*services_.sync_mutex);
    {
      const std::lock_guard decode_lock(*services_.decode_mutex);
      // The stored MACs go with the version.
      TRY_PREFIX(store->DeleteAppStateVersion(ctx, name), "delete app state version");
    }
    appstate::Processor processor(device_, StdoutLogger("appstate-noverify", LogLevel::kWarn));
    bool snapshot = true;
    for (bool more = true; more;) {
      // Asks from the version reached so far. A first page with a snapshot at 2 and one patch ends
      // at 3, so the next query is from 3 without a snapshot.
      TRY_ASSIGN_PREFIX(const appstate::PatchList list,
                        services_.fetch(ctx, name, state.version, snapshot), "fetch patches");
      // Held to the end of this pass, so that no other decode can store between the version check
      // and this page's own writes.
      const std::lock_guard decode_lock(*services_.decode_mutex);
      TRY_ASSIGN_PREFIX(const tamsel::AppStateVersion stored, store->GetAppStateVersion(ctx, name),
                        "read app state version");
      if (stored.version != state.version) {
        // Replaced whole by the client meanwhile: this page was fetched for another state.
        log_.Info("app state changed during resync, continuing from its version",
                  {{"channelId", channel_id_}, {"namespace", name}, {"version", stored.version}});
        // The hash has to come along with the version, since the next patches are applied on top
        // of it. `more` is still true, so the loop fetches again from here.
        state = {.version = stored.version, .hash = stored.hash};
        snapshot = false;
        continue;
      }
      snapshot = false;
      const std::uint64_t before = state.version;
      const appstate::DecodedPatches decoded =
          processor.DecodePatches(ctx, list, state, /*validate_macs=*/false);
      state = decoded.state;
      if (decoded.error) return Fail(decoded.error->Wrap("decode patches"));
      more = list.has_more_patches;
      // Without this check, a server that keeps announcing more but sends nothing new would keep
      // the loop running and the sync lock held.
      if (more && state.version == before) {
        return Fail("fetch patches: server announced more patches of {} without going past v{}",
                    name, state.version);
      }
    }
  }
  log_.Info("app state resynced without MAC validation",
            {{"channelId", channel_id_}, {"namespace", name}, {"version", state.version}});
  return {};
}

}  // namespace ostrel::gateway::whatsapp
