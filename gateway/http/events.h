#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/schema.h"
#include "base/sync.h"
#include "base/time.h"
#include "gateway/http/router.h"

namespace ostrel::gateway {

// The domain events that reach the stream; integration events all do.
bool IsStreamedDomainEvent(std::string_view name);

// "channel.remote_pinned" becomes "ChannelRemotePinned" and "WHATSAPP" "Whatsapp": the words
// between "." and "_", each with a capital first letter and the rest in lower case.
std::string PascalWords(std::string_view text);

// One event of a union in the API document.
struct EventVariant {
  std::string name;       // "channel.remote_pinned"
  std::string component;  // the name of its envelope's schema
  json::Value payload;    // the schema of its payload
};

// Adds `union_name` to the API document: the union, discriminated by "name", of the events'
// envelopes. Each envelope has every field of `envelope`, all of them required, with "name" fixed
// to its event's and "payload" that event's own.
void AddEventUnion(json::SchemaSet& schemas, std::string_view union_name,
                   const json::RecordInfo& envelope, std::string_view description,
                   const std::vector<EventVariant>& variants);

// Adds "ServerEvent": the union of the integration events that the stream carries, each named as
// "IntegrationChannelConnectedEvent", with the enumeration "ServerEventName" of their names.
// `payloads` gives each name with the schema of its payload.
void AddServerEventSchemas(json::SchemaSet& schemas,
                           const std::vector<std::pair<std::string, json::Value>>& payloads);

// GET /api/events, server-sent events for live listeners: ": connected" first, then one
// "data: <envelope JSON>" frame per event as the mediators hand it on, and ": ping" on a fixed
// period from the opening. Nothing is stored: a listener sees what happens while it is connected,
// and one that falls 64 frames behind loses what follows until it catches up. A stream ends when
// its listener goes away, a write to it fails, or the server stops.
class EventStreamController final : public Controller {
 public:
  // Hands one event's envelope JSON to every listener.
  using Sink = std::function<void(std::string_view name, bool is_domain_event, std::string json)>;

  // `subscribe` is called once, at the first request, with the sink to feed from then on; events
  // before that request reach nobody.
  explicit EventStreamController(std::function<void(Sink)> subscribe, Duration ping_period = 15s);

  void Handle(Request& request, ResponseWriter& writer) override;
  const ControllerMetadata& Metadata() const override { return metadata_; }

  std::size_t listener_count() const;

 private:
  using Frames = Queue<std::shared_ptr<const std::string>>;

  void Broadcast(std::string_view name, bool is_domain_event, std::string json);

  const std::function<void(Sink)> subscribe_;
  const Duration ping_period_;
  const ControllerMetadata metadata_;
  std::once_flag subscribed_;
  mutable std::mutex mutex_;
  std::set<std::shared_ptr<Frames>> listeners_;  // guarded by mutex_
};

}  // namespace ostrel::gateway
