#include "tamsel/connection/media_conn.h"

#include "tamsel/binary/attrs.h"
#include "tamsel/connection/client.h"

namespace ostrel::tamsel {

Result<MediaConn> MediaConnections::Refresh(const Context& ctx, bool force) {
  const std::lock_guard lock(mutex_);
  if (!cached_ || force || client_.clock->Now() > cached_->Expiry()) {
    cached_.reset();
    TRY_ASSIGN(cached_, Query(ctx));
  }
  return *cached_;
}

Result<MediaConn> MediaConnections::Query(const Context& ctx) {
  TRY_ASSIGN_PREFIX(const Node answer,
                    client_.SendIQ(ctx, {.Namespace = "w:m",
                                         .Type = "set",
                                         .To = kServerJID,
                                         .Content = std::vector<Node>{MakeNode("media_conn")}}),
                    "failed to query media connections");
  const std::vector<Node>& children = answer.GetChildren();
  if (children.empty() || children.front().Tag != "media_conn") {
    return Fail("failed to query media connections: unexpected child tag");
  }
  const Node& node = children.front();
  MediaConn conn{.FetchedAt = client_.clock->Now()};
  AttrUtility ag = AttrGetter(node);
  conn.Auth = ag.String("auth");
  conn.TTL = ag.Int("ttl");
  conn.AuthTTL = ag.Int("auth_ttl");
  conn.MaxBuckets = ag.Int("max_buckets");
  if (!ag.OK()) return Fail("failed to parse media connections: {}", ag.Errors().Text());
  for (const Node& child : node.GetChildren()) {
    if (child.Tag != "host") {
      client_.Log().Warnf("Unexpected child in media_conn element: {}", child.LogString());
      continue;
    }
    AttrUtility host = AttrGetter(child);
    const std::string hostname = host.String("hostname");
    if (!host.OK()) return Fail("failed to parse media connection host: {}", host.Errors().Text());
    conn.Hosts.push_back({hostname});
  }
  return conn;
}

Result<Node> GetServerPushNotificationConfig(Client& client, const Context& ctx) {
  return client.SendIQ(ctx, {.Namespace = "urn:xmpp:whatsapp:push",
                             .Type = "get",
                             .To = kServerJID,
                             .Content = std::vector<Node>{MakeNode("settings")}});
}

Result<void> RegisterForPushNotifications(Client& client, const Context& ctx,
                                          const AttrMap& push_config) {
  TRY(client.SendIQ(ctx, {.Namespace = "urn:xmpp:whatsapp:push",
                          .Type = "set",
                          .To = kServerJID,
                          .Content = std::vector<Node>{MakeNode("config", push_config)}}));
  return {};
}

}  // namespace ostrel::tamsel
