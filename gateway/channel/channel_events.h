#pragma once

// The channel aggregate's own event records. Two share their names with contract records
// (wire::ChannelConnectedPayload and wire::ChannelDisconnectedPayload) and are different records.

#include <string>

#include "base/json/fields.h"
#include "base/uuid.h"

namespace ostrel::gateway {

inline constexpr std::string_view kChannelCreated = "channel.channel_created";
inline constexpr std::string_view kChannelConnecting = "channel.channel_connecting";
inline constexpr std::string_view kChannelConnected = "channel.channel_connected";
inline constexpr std::string_view kChannelDisconnected = "channel.channel_disconnected";
inline constexpr std::string_view kChannelDeleted = "channel.channel_deleted";

struct ChannelCreatedPayload {
  Uuid channel_id;
  std::string name;
  std::string platform;
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields("ChannelCreatedPayload",
                        json::Field("channelId", &ChannelCreatedPayload::channel_id),
                        json::Field("name", &ChannelCreatedPayload::name),
                        json::Field("platform", &ChannelCreatedPayload::platform),
                        json::Field("ownerId", &ChannelCreatedPayload::owner_id));
  }
};

// The channel and its owner: the payload of the connecting, disconnected and deleted events.
template <const char* kName>
struct ChannelOwnerPayload {
  Uuid channel_id;
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields(kName, json::Field("channelId", &ChannelOwnerPayload::channel_id),
                        json::Field("ownerId", &ChannelOwnerPayload::owner_id));
  }
};
inline constexpr char kChannelConnectingPayload[] = "ChannelConnectingPayload";
inline constexpr char kChannelDisconnectedPayload[] = "ChannelDisconnectedPayload";
inline constexpr char kChannelDeletedPayload[] = "ChannelDeletedPayload";
using ChannelConnectingPayload = ChannelOwnerPayload<kChannelConnectingPayload>;
using ChannelDisconnectedPayload = ChannelOwnerPayload<kChannelDisconnectedPayload>;
using ChannelDeletedPayload = ChannelOwnerPayload<kChannelDeletedPayload>;

struct ChannelConnectedPayload {
  Uuid channel_id;
  std::string owner_remote_id;
  std::string owner_id;

  static constexpr auto JsonFields() {
    return json::Fields("ChannelConnectedPayload",
                        json::Field("channelId", &ChannelConnectedPayload::channel_id),
                        json::Field("ownerRemoteId", &ChannelConnectedPayload::owner_remote_id),
                        json::Field("ownerId", &ChannelConnectedPayload::owner_id));
  }
};

}  // namespace ostrel::gateway
