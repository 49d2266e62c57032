#pragma once

// The four chat actions of the port (pin, mute, archive, mark read) as app-state patches, with a
// recovery of the adapter's own: when the server refuses a patch because the device's copy of the
// collection no longer matches its own, the collection is rebuilt from the server's snapshot,
// trusting the server, and the patch is sent once more.
//
// A channel owns one ChatPatches per client and calls its chat actions from any thread. Two
// actions that both run into a conflict each rebuild the collection, one after the other: a
// rebuild holds the client's sync lock throughout, as a synchronisation run does, and its decode
// lock around each write, as every decode of the client does.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "tamsel/appstate/encode.h"
#include "tamsel/appstate/patch_list.h"
#include "tamsel/store/device.h"

namespace ostrel::tamsel::appstate {
class AppStateSync;
}  // namespace ostrel::tamsel::appstate

namespace ostrel::gateway::whatsapp {

class ChatPatches {
 public:
  // What the patches need of the client's app-state component; Of() lends them from it.
  struct Services {
    // Uploads a patch; it already resolves one conflict by applying the newer patches.
    std::function<Result<void>(const Context&, const tamsel::appstate::PatchInfo&)> send;
    // One fetch query of a collection from a version, with or without the snapshot.
    std::function<Result<tamsel::appstate::PatchList>(const Context&, const std::string& name,
                                                      std::uint64_t from_version, bool snapshot)>
        fetch;
    // The lock of the client's synchronisation runs, and the lock of every decode and store of a
    // collection, taken after it. Both must outlive this object.
    std::mutex* sync_mutex = nullptr;
    std::mutex* decode_mutex = nullptr;
  };
  static Services Of(tamsel::appstate::AppStateSync& sync);

  // `log` carries the channel's attributes; `channel_id` is logged as "channelId".
  ChatPatches(std::shared_ptr<tamsel::Device> device, Services services, Logger log,
              std::string channel_id);

  // `remote_id` is a chat address, or a phone number without "@"; a bad one fails with
  // "invalid JID: <cause>".
  Result<void> PinChat(const Context& ctx, std::string_view remote_id, bool pin);
  // An end at or below 0, or any end with `mute` false, is no end: the mute lasts until undone.
  Result<void> MuteChat(const Context& ctx, std::string_view remote_id, bool mute,
                        std::int64_t mute_end_unix_milli);
  // Archiving also unpins.
  Result<void> ArchiveChat(const Context& ctx, std::string_view remote_id, bool archive);
  Result<void> MarkChatRead(const Context& ctx, std::string_view remote_id, bool read);

  // Sends the patch; on a conflict or a hash mismatch, rebuilds its collection once and sends it
  // once more. Other failures come back unchanged, so that callers can match them.
  Result<void> SendAppStatePatch(const Context& ctx, std::string_view op,
                                 std::string_view remote_id,
                                 const tamsel::appstate::PatchInfo& patch);

  // Replaces the stored version, hash and MACs of one collection by what the server's snapshot and
  // all its later pages give, without checking MACs. No events come of it. A collection that is
  // empty on the server is left with nothing stored rather than a version 0. When the client
  // replaced the collection meanwhile (the primary device's recovery answer, a sent patch's
  // conflict), the rebuild goes on from what the client stored instead of writing over it.
  Result<void> FetchAppStateSkipValidation(const Context& ctx, const std::string& name);

 private:
  std::shared_ptr<tamsel::Device> device_;
  Services services_;
  Logger log_;
  std::string channel_id_;
};

}  // namespace ostrel::gateway::whatsapp
