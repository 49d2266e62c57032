#pragma once

// The stored record of a channel: one messaging account of an owner, with its lifecycle status.
// It records what it is told and raises one domain event per change; it knows nothing of the live
// connection, which is the port's Channel. Not shared between threads.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "contracts/wire/enums.h"
#include "contracts/wire/payloads.h"
#include "gateway/core/entity.h"

namespace ostrel::gateway::entities {

struct NewChannelParams {
  std::string name;
  std::string platform;
  std::string owner_id;
};

struct ReconstructChannelParams {
  Uuid id;
  std::string name;
  std::string platform;
  std::string owner_remote_id;
  std::string credentials;
  std::string status;
  std::string owner_id;
  Time created_at;
  Time updated_at;
  std::int64_t version = 0;
  std::optional<std::string> device_id;
  std::optional<Time> status_at;
};

class Channel : public BaseEntity {
 public:
  std::string name;
  std::string platform;
  // The linked account's own address; empty until the channel has connected once.
  std::string owner_remote_id;
  std::string status;
  std::string owner_id;
  // Opaque JSON; "{}" for every channel made here.
  std::string credentials = "{}";
  // The full address (with device number) of the stored device that the channel runs on, as
  // the repository last recorded it: empty when it has none (never linked, logged out, or its
  // device is gone), unset for a channel stored before devices were recorded. Saving the
  // aggregate never writes it; `SaveDevice` of the repository does.
  std::optional<std::string> device_id = "";
  // When the fact that `status` records came about: the moment of the change that a setter made,
  // or of the event it stands for. Unset for a row stored before this was recorded, and for a new
  // channel. A lifecycle event older than it is out of date for this row.
  std::optional<Time> status_at;

  // The setters check nothing: each works from any status and always raises its event. Each
  // sets `status_at` to the clock's now.
  void SetConnecting(const Clock& clock = SystemClock());
  // Also with an empty `owner_remote_id`, which then replaces the stored one.
  void SetConnected(const std::string& owner_remote_id, const Clock& clock = SystemClock());
  void SetDisconnected(const Clock& clock = SystemClock());

  // Applies one stored lifecycle event: the fields and the version, never the update time. An
  // unknown name or a payload that does not decode changes nothing.
  Result<void> Apply(std::string_view event_name, std::string_view payload);
};

// A new channel, "CREATED", with its pending "channel.channel_created". Fails with
// "REMOTE_INVALID_PARAMS" for an empty name.
Result<Channel> NewChannel(const NewChannelParams& params, const Clock& clock = SystemClock());
Channel ReconstructChannel(const ReconstructChannelParams& params);

}  // namespace ostrel::gateway::entities
