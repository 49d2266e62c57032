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
                    client_.SendIQ(ctx, {.xmlns = "w:m",
                                         .type = "set",
                                         .to = kServerJID,
                                         .content = std::vector<Node>{MakeNode("media_conn")}}),
                    "failed to query media connections");
  const std::vector<Node>& children = answer.GetChildren();
  if (children.empty() || children.front().tag != "media_conn") {
    return Fail("failed to query media connections: unexpected child tag");
  }
  const Node& node = children.front();
  MediaConn conn{.fetched_at = client_.clock->Now()};
  AttrUtility ag = AttrGetter(node);
  conn.auth = ag.String("auth");
  conn.ttl = ag.Int("ttl");
  conn.auth_ttl = ag.Int("auth_ttl");
  conn.max_buckets = ag.Int("max_buckets");
  if (!ag.OK()) return Fail("failed to parse media connections: {}", ag.Errors().Text());
  for (const Node& child : node.GetChildren()) {
    if (child.tag != "host") {
      client_.Log().Warnf("Unexpected child in media_conn element: {}", child.LogString());
      continue;
    }
    AttrUtility host = AttrGetter(child);
    const std::string hostname = host.String("hostname");
    if (!host.OK()) return Fail("failed to parse media connection host: {}", host.Errors().Text());
    conn.hosts.push_back({hostname});
  }
  return conn;
}

Result<Node> GetServerPushNotificationConfig(Client& client, const Context& ctx) {
  return client.SendIQ(ctx, {.xmlns = "urn:xmpp:whatsapp:push",
                             .type = "get",
                             .to = kServerJID,
                             .content = std::vector<Node>{MakeNode("settings")}});
}

Result<void> RegisterForPushNotifications(Client& client, const Context& ctx,
                                          const PushConfig& push_config) {
  TRY(client.SendIQ(
      ctx, {.xmlns = "urn:xmpp:whatsapp:push",
            .type = "set",
            .to = kServerJID,
            .content = std::vector<Node>{MakeNode("config", push_config.GetPushConfigAttrs())}}));
  return {};
}

}  // namespace ostrel::tamsel
