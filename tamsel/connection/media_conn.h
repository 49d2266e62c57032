#pragma once

// The media hosts and upload token, cached for their lifetime; and the push settings queries.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "tamsel/binary/node.h"

namespace ostrel::tamsel {

class Client;

struct MediaConnHost {
  std::string hostname;
};

struct MediaConn {
  std::string auth;  // a credential: never logged
  int auth_ttl = 0;  // seconds
  int ttl = 0;       // seconds
  int max_buckets = 0;
  Time fetched_at;
  std::vector<MediaConnHost> hosts;

  Time Expiry() const { return fetched_at + SaturatedSeconds(ttl); }
};

// Holds one cached answer. Concurrent callers wait for one query rather than send several.
class MediaConnections {
 public:
  explicit MediaConnections(Client& client) : client_(client) {}

  // The cached answer, or a new one when there is none, it has expired, or `force`.
  Result<MediaConn> Refresh(const Context& ctx, bool force);

 private:
  friend class DangerousInternalClient;
  Result<MediaConn> Query(const Context& ctx);

  Client& client_;
  std::mutex mutex_;
  std::optional<MediaConn> cached_;  // guarded by mutex_
};

// A push endpoint of the application's: the kinds and their attributes are its own.
class PushConfig {
 public:
  virtual ~PushConfig() = default;
  // The attributes of the registration's "config" node.
  virtual AttrMap GetPushConfigAttrs() const = 0;
};

// The server's push-notification settings, as its answer node.
Result<Node> GetServerPushNotificationConfig(Client& client, const Context& ctx);
// Registers a push endpoint with the attributes it needs.
Result<void> RegisterForPushNotifications(Client& client, const Context& ctx,
                                          const PushConfig& push_config);

}  // namespace ostrel::tamsel
