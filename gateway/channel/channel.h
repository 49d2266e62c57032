#pragma once

// The stored record of a channel: one messaging account of an owner. It decides nothing about the
// live connection (the port's Channel, held by the registry); it records what the use cases and
// event handlers tell it, and raises one domain event per change for its repository to store.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/fields.h"
#include "base/time.h"
#include "gateway/core/entity.h"

namespace ostrel::gateway::entities {

struct NewChannelParams {
  std::string name;
  std::string platform;  // a ChannelKind
  std::string owner_id;
};

struct ReconstructChannelParams {
  Uuid id;
  std::string name;
  std::string platform;
  std::string owner_remote_id;
  json::RawJson credentials;
  std::string status;
  std::string owner_id;
  Time created_at;
  Time updated_at;
  std::int64_t version = 0;
};

// Not synchronised: it belongs to the thread that made or loaded it.
class Channel : public BaseEntity {
 public:
  std::string name;
  std::string platform;         // a ChannelKind
  std::string owner_remote_id;  // the linked account's own address; empty until it connected
  std::string status;           // a ChannelStatus
  std::string owner_id;
  json::RawJson credentials;  // opaque; "{}" for every channel made here

  // Each moves the status, counts a change and raises its event, from any status.
  void SetConnecting(const Clock& clock = SystemClock());
  void SetConnected(std::string owner_remote_id, const Clock& clock = SystemClock());
  void SetDisconnected(const Clock& clock = SystemClock());

  // Applies one stored lifecycle event to the fields and counts it, raising nothing.
  Result<void> Apply(std::string_view event_name, std::string_view payload);
};

// Fails with "REMOTE_INVALID_PARAMS" "channel name is required" for an empty name. The new
// channel is "CREATED" and carries the event "channel.channel_created".
Result<Channel> NewChannel(const NewChannelParams& params, const Clock& clock = SystemClock());

Channel ReconstructChannel(const ReconstructChannelParams& params);

}  // namespace ostrel::gateway::entities
