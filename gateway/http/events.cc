/*
 * Streams events to HTTP clients as server-sent events, and builds the JSON schemas that describe
 * those events. The first request to Handle subscribes the controller to the event source; from
 * then on Broadcast puts each accepted event into the queue of every listener. Each Handle call
 * owns one queue and writes from it until its client leaves, while mutex_ guards the set of queues
 * that both sides share.
 */
#include "gateway/http/events.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/json/schema.h"
#include "gateway/core/events.h"

namespace ostrel::gateway {
namespace {

// Capacity of each listener's own queue, in frames.
constexpr std::size_t kListenerBacklog = 64;

// Matched by exact name. A domain event that is not listed never reaches a listener; integration
// events are not checked against this list.
constexpr std::string_view kStreamedDomainEvents[] = {
    "channel.gateway_connected",      "channel.gateway_disconnected",
    "channel.gateway_logged_out",     "channel.message_received",
    "channel.message_delivered",      "channel.message_seen",
    "channel.gateway_platform_event", "channel.presence_updated",
    "channel.chat_presence_updated",  "channel.sync_started",
    "channel.sync_progress",          "channel.sync_completed",
};

}  // namespace

bool IsStreamedDomainEvent(std::string_view name) {
  return std::ranges::find(kStreamedDomainEvents, name) != std::end(kStreamedDomainEvents);
}

// Joins the words between dots and underscores, each with a capital and the rest in lower case:
// "channel.message_received" gives "ChannelMessageReceived".
std::string PascalWords(std::string_view text) {
  std::string words;
  bool upper = true;
  for (const char c : text) {
    if (c == '.' || c == '_') {
      upper = true;
      continue;
    }
    // toupper and tolower are undefined for negative values, which a plain char can hold.
    const auto byte = static_cast<unsigned char>(c);
    words += static_cast<char>(upper ? std::toupper(byte) : std::tolower(byte));
    upper = false;
  }
  return words;
}

// Adds one object schema per variant, a copy of the envelope with name and payload narrowed to
// that variant, then a union that refers to them all. The discriminator leads a reader from the
// event's name to the right member.
void AddEventUnion(json::SchemaSet& schemas, std::string_view union_name,
                   const json::RecordInfo& envelope, std::string_view description,
                   const std::vector<EventVariant>& variants) {
  using json::Obj;
  using json::Text;
  std::vector<json::Value> members;
  std::vector<json::Member> mapping;
  for (const EventVariant& variant : variants) {
    std::vector<json::Member> properties;
    std::vector<json::Value> required;
    for (const json::FieldInfo& field : envelope.fields) {
      // Every envelope field is listed as required, whatever its type.
      required.push_back(Text(field.key));
      if (field.key == "name") {
        properties.push_back(
            {"name", Obj({{"type", Text("string")}, {"enum", json::List({Text(variant.name)})}})});
      } else if (field.key == "payload") {
        properties.push_back({"payload", variant.payload});
      } else {
        properties.push_back({std::string(field.key), schemas.FieldSchema(field)});
      }
    }
    json::Value schema = Obj({{"type", Text("object")},
                              {"properties", Obj(std::move(properties))},
                              {"required", json::List(std::move(required))}});
    schemas.Add(variant.component, std::move(schema));
    members.push_back(json::SchemaSet::Ref(variant.component));
    mapping.push_back({variant.name, Text("#/components/schemas/" + variant.component)});
  }
  schemas.Add(std::string(union_name),
              Obj({{"description", Text(description)},
                   {"oneOf", json::List(std::move(members))},
                   {"discriminator",
                    Obj({{"propertyName", Text("name")}, {"mapping", Obj(std::move(mapping))}})}}));
}

void AddServerEventSchemas(json::SchemaSet& schemas,
                           const std::vector<std::pair<std::string, json::Value>>& payloads) {
  std::vector<json::Value> names;
  std::vector<EventVariant> variants;
  for (const auto& [name, payload] : payloads) {
    names.push_back(json::Text(name));
    // An event "user.created" becomes the component "UserCreatedEvent".
    variants.push_back({name, PascalWords(name) + "Event", payload});
  }
  schemas.Add("ServerEventName",
              json::Obj({{"type", json::Text("string")}, {"enum", json::List(std::move(names))}}));
  AddEventUnion(
      schemas, "ServerEvent", json::Describe<IntegrationEvent<json::RawJson>>(),
      "One event per \"data:\" frame. Besides these integration events the stream carries "
      "the domain events of a connection, a message's arrival, delivery and reading, a "
      "pairing code, presence and synchronisation, in their own envelopes (with "
      "\"entityId\").",
      variants);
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
                 .response_schema = "EventPayloads",
                 .response_content_type = "text/event-stream"}) {}

std::size_t EventStreamController::listener_count() const {
  const std::lock_guard lock(mutex_);
  return listeners_.size();
}

void EventStreamController::Broadcast(std::string_view name, bool is_domain_event,
                                      std::string json) {
  if (is_domain_event && !IsStreamedDomainEvent(name)) return;
  // All listeners share this one string. The blank line ends the frame, so json must hold no raw
  // line breaks.
  const auto frame = std::make_shared<const std::string>("data: " + json + "\n\n");
  const std::lock_guard lock(mutex_);
  // The result is ignored: a frame that a queue does not take is lost to that listener, and the
  // others still get theirs.
  for (const auto& listener : listeners_) (void)listener->TryPush(frame);
}

void EventStreamController::Handle(Request& request, ResponseWriter& writer) {
  // Subscribes once, however many clients connect. The callback keeps this pointer, so the
  // controller must outlive the subscription.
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
    // Registered before the first write, so events that arrive during the greeting are queued.
    listeners_.insert(frames);
  }

  const Context& ctx = request.context;
  auto next_ping = std::chrono::steady_clock::now() + ping_period_;
  // A line that starts with a colon is a comment, which event-stream clients skip. Flushing it
  // shows at once whether the client can be written to.
  bool open = writer.Write(": connected\n\n") && writer.Flush();
  while (open && !ctx.Done()) {
    // The wait shrinks as frames arrive: with a period of 15 s, a frame after 10 s leaves 5 s
    // until the ping.
    const Duration until_ping = next_ping - std::chrono::steady_clock::now();
    if (auto frame = frames->Pop(ctx.WithTimeout(until_ping))) {
      open = writer.Write(**frame) && writer.Flush();
    } else if (!ctx.Done()) {
      // Counted from the last deadline, not from now, so that delays do not add up.
      next_ping += ping_period_;
      open = writer.Write(": ping\n\n") && writer.Flush();
    }
  }

  const std::lock_guard lock(mutex_);
  listeners_.erase(frames);
}

}  // namespace ostrel::gateway
