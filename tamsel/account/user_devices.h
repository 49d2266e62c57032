#pragma once

// The devices of users, cached per user so that a message to known users asks the service for
// nothing.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tamsel/account/usync.h"
#include "tamsel/binary/node.h"
#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

// The cached device list of one user, with the hash recorded for it.
struct DeviceCache {
  std::vector<JID> devices;
  std::string dhash;
};

// The devices that a user's "devices" result lists; hosted ones on the hosted servers.
std::vector<JID> ParseDeviceList(const JID& user, const Node& devices);
// The devices and hash of a Messenger user's "devices" node.
DeviceCache ParseFBDeviceList(const JID& user, const Node& devices);

// Thread-safe. One lock guards the cache and is held for a whole lookup, queries included, so
// lookups run one after another.
class UserDevices {
 public:
  static constexpr std::size_t kMessengerBatch = 15;

  explicit UserDevices(QuerySender sender);

  // Every device of `users`: the cached ones in request order, bots as themselves, then those
  // the service reports, in its order. Nothing is merged or filtered. On failure no devices are
  // returned, while entries stored before it stay.
  Result<std::vector<JID>> GetUserDevices(const Context& ctx, const std::vector<JID>& users);

  using Cache = std::map<JID, DeviceCache>;

  // Runs `change` on the cache under the lock that lookups hold for their whole run, so that a
  // read, change and write of entries never interleaves with a lookup, a drop or another change.
  // `change` must not call back into this object.
  template <typename Change>
  decltype(auto) Update(Change&& change) {
    const std::lock_guard lock(mutex_);
    return std::forward<Change>(change)(cache_);
  }

  // The cached list of `user`, under the exact JID.
  std::optional<DeviceCache> Get(const JID& user) const;
  void Put(const JID& user, DeviceCache devices);
  // Drops a user's entry, so that the next lookup asks again.
  void Forget(const JID& user);

 private:
  friend class DangerousInternalClient;

  Result<std::vector<JID>> GetFBIDDevices(const Context& ctx,
                                          const std::vector<JID>& users);  // requires mutex_
  Result<Node> GetFBIDDevicesInternal(const Context& ctx, const std::vector<JID>& users) const;

  const QuerySender sender_;
  mutable std::mutex mutex_;
  Cache cache_;  // guarded by mutex_
};

}  // namespace ostrel::tamsel
