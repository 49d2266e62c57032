#include "gateway/http/events.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/json/schema.h"

namespace ostrel::gateway {
namespace {

constexpr std::size_t kListenerBacklog = 64;

constexpr std::string_view kStreamedDomainEvents[] = {
    "channel.gateway_connected",      "channel.gateway_disconnected",
    "channel.gateway_logged_out",     "channel.message_received",
    "channel.message_delivered",      "channel.message_seen",
    "channel.gateway_platform_event", "channel.presence_updated",
    "channel.chat_presence_updated",  "channel.sync_started",
    "channel.sync_progress",          "channel.sync_completed",
};

// "integration.channel_message.received" becomes "IntegrationChannelMessageReceivedEvent".
std::string EventComponentName(std::string_view name) {
  std::string component;
  bool upper = true;
  for (const char c : name) {
    if (c == '.' || c == '_') {
      upper = true;
    } else {
      component += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return component + "Event";
}

}  // namespace

bool IsStreamedDomainEvent(std::string_view name) {
  return std::ranges::find(kStreamedDomainEvents, name) != std::end(kStreamedDomainEvents);
}

void AddServerEventSchemas(json::SchemaSet& schemas,
                           const std::vector<std::pair<std::string, json::Value>>& payloads) {
  using json::Obj;
  using json::Text;
  std::vector<json::Value> names;
  std::vector<json::Value> members;
  std::vector<json::Member> mapping;
  for (const auto& [name, payload] : payloads) {
    const std::string component = EventComponentName(name);
    names.push_back(Text(name));
    schemas.Add(
        component,
        Obj({{"type", Text("object")},
             {"properties",
              Obj({{"id", Obj({{"type", Text("string")}, {"format", Text("uuid")}})},
                   {"ownerId", Obj({{"type", Text("string")}})},
                   {"time", Obj({{"type", Text("string")}, {"format", Text("date-time")}})},
                   {"name", Obj({{"type", Text("string")}, {"enum", json::List({Text(name)})}})},
                   {"payload", payload}})},
             {"required", json::List({Text("id"), Text("ownerId"), Text("time"), Text("name"),
                                      Text("payload")})}}));
    members.push_back(json::SchemaSet::Ref(component));
    mapping.push_back({name, Text("#/components/schemas/" + component)});
  }
  schemas.Add("ServerEventName", Obj({{"type", Text("string")}, {"enum", json::List(names)}}));
  schemas.Add(
      "ServerEvent",
      Obj({{"description",
            Text("One event per \"data:\" frame. Besides these integration events the stream "
                 "carries the domain events of a connection, a message's arrival, delivery and "
                 "reading, a pairing code, presence and synchronisation, in their own envelopes "
                 "(with \"entityId\").")},
           {"oneOf", json::List(std::move(members))},
           {"discriminator",
            Obj({{"propertyName", Text("name")}, {"mapping", Obj(std::move(mapping))}})}}));
}

EventStreamController::EventStreamController(std::function<void(Sink)> subscribe,
                                             Duration ping_period)
    : subscribe_(std::move(subscribe)),
      ping_period_(ping_period),
      metadata_({.path = "/events",
                 .method = "GET",
                 .operation_id = "ListenEvents",
                 .description = "Listen to events via SSE",
                 .tags = {"Events"},
                 .response_schema = "ServerEvent",
                 .response_content_type = "text/event-stream"}) {}

std::size_t EventStreamController::listener_count() const {
  const std::lock_guard lock(mutex_);
  return listeners_.size();
}

void EventStreamController::Broadcast(std::string_view name, bool is_domain_event,
                                      std::string json) {
  if (is_domain_event && !IsStreamedDomainEvent(name)) return;
  const auto frame = std::make_shared<const std::string>("data: " + json + "\n\n");
  const std::lock_guard lock(mutex_);
  for (const auto& listener : listeners_) (void)listener->TryPush(frame);
}

void EventStreamController::Handle(Request& request, ResponseWriter& writer) {
  std::call_once(subscribed_, [this] {
    subscribe_([this](std::string_view name, bool is_domain_event, std::string json) {
      Broadcast(name, is_domain_event, std::move(json));
    });
  });

  writer.headers().Set("Content-Type", "text/event-stream");
  writer.headers().Set("Cache-Control", "no-cache");
  writer.headers().Set("Connection", "keep-alive");
  const auto frames = std::make_shared<Frames>(kListenerBacklog);
  {
    const std::lock_guard lock(mutex_);
    listeners_.insert(frames);
  }

  const Context& ctx = request.context;
  auto next_ping = std::chrono::steady_clock::now() + ping_period_;
  bool open = writer.Write(": connected\n\n") && writer.Flush();
  while (open && !ctx.Done()) {
    const Duration until_ping = next_ping - std::chrono::steady_clock::now();
    if (auto frame = frames->Pop(ctx.WithTimeout(until_ping))) {
      open = writer.Write(**frame) && writer.Flush();
    } else if (!ctx.Done()) {
      next_ping += ping_period_;
      open = writer.Write(": ping\n\n") && writer.Flush();
    }
  }

  const std::lock_guard lock(mutex_);
  listeners_.erase(frames);
}

}  // namespace ostrel::gateway
