/*
 * Turns each "call" node into one event and an acknowledgement. The handler that the constructor
 * registers and the public HandleCallEvent both lead to HandleCall, which prepares the
 * acknowledgement, picks an event builder by the child's tag, dispatches the event and then
 * completes the acknowledgement. RejectCall stands apart: it sends a "call" node of its own and
 * records nothing about the call.
 */
#include "tamsel/social/calls.h"

#include <functional>
#include <string_view>

#include "tamsel/binary/attrs.h"
#include "tamsel/connection/client.h"
#include "tamsel/messaging/message_id.h"
#include "tamsel/messaging/receipts.h"

namespace ostrel::tamsel {
namespace {

// The sender and time come from the outer node, the identity of the call from its child. Every
// attribute is read as optional, so an incomplete call is still reported.
BasicCallMeta ReadMeta(const Node& node, const Node& child) {
  AttrUtility attrs = AttrGetter(node);
  AttrUtility child_attrs = AttrGetter(child);
  BasicCallMeta meta{.from = attrs.OptionalJIDOrEmpty("from"),
                     .timestamp = attrs.OptionalUnixTime("t"),
                     .call_creator = child_attrs.OptionalJIDOrEmpty("call-creator"),
                     .call_id = child_attrs.OptionalString("call-id"),
                     .group_jid = child_attrs.OptionalJIDOrEmpty("group-jid")};
  // This has to follow the creator, whose server decides the attribute: a creator on kLidServer
  // has its counterpart in "caller_pn", any other creator in "caller_lid".
  meta.call_creator_alt = child_attrs.OptionalJIDOrEmpty(
      meta.call_creator.server == kLidServer ? "caller_pn" : "caller_lid");
  return meta;
}

// These attributes sit on the outer node, not on the child that names the kind of call.
CallRemoteMeta ReadRemote(const Node& node) {
  AttrUtility attrs = AttrGetter(node);
  return {.remote_platform = attrs.OptionalString("platform"),
          .remote_version = attrs.OptionalString("version")};
}

using CallEventBuilder = Event (*)(const Node& node, const Node& child, BasicCallMeta meta);

// The builder is a plain function pointer, so a lambda in the table cannot capture anything.
struct CallKind {
  std::string_view tag;
  CallEventBuilder build;
};

// Fits any event record whose members include `meta`, `remote` and `data`, in that order.
template <typename Record>
Event WithRemote(const Node& node, const Node& child, BasicCallMeta meta) {
  return Record{.meta = std::move(meta), .remote = ReadRemote(node), .data = child};
}

// For the kinds whose event has no remote details; the outer node is taken just to match
// CallEventBuilder.
template <typename Record>
Event Plain(const Node&, const Node& child, BasicCallMeta meta) {
  return Record{.meta = std::move(meta), .data = child};
}

// A new kind of call needs a row here. A tag without one is reported as UnknownCallEvent.
constexpr CallKind kCallKinds[] = {
    {"offer", &WithRemote<events::CallOffer>},
    {"offer_notice",
     [](const Node&, const Node& child, BasicCallMeta meta) -> Event {
       AttrUtility attrs = AttrGetter(child);
       return events::CallOfferNotice{.meta = std::move(meta),
                                      .media = attrs.OptionalString("media"),
                                      .type = attrs.OptionalString("type"),
                                      .data = child};
     }},
    {"accept", &WithRemote<events::CallAccept>},
    {"preaccept", &WithRemote<events::CallPreAccept>},
    {"transport", &WithRemote<events::CallTransport>},
    {"reject", &Plain<events::CallReject>},
    {"terminate",
     [](const Node&, const Node& child, BasicCallMeta meta) -> Event {
       return events::CallTerminate{.meta = std::move(meta),
                                    .reason = AttrGetter(child).OptionalString("reason"),
                                    .data = child};
     }},
    {"relaylatency", &Plain<events::CallRelayLatency>},
};

// A node with no child or with two is not taken apart: the whole node goes into UnknownCallEvent.
Event CallEvent(const Node& node) {
  const std::vector<Node>& children = node.GetChildren();
  if (children.size() != 1) return events::UnknownCallEvent{.node = node};
  const Node& child = children.front();
  for (const CallKind& kind : kCallKinds) {
    if (kind.tag == child.tag) return kind.build(node, child, ReadMeta(node, child));
  }
  return events::UnknownCallEvent{.node = node};
}

// The acknowledgement is set up before the dispatch because, unless it is synchronous, it goes out
// before the handlers run. A failure to send it is logged and does not hold back the event.
void HandleCall(Client& client, bool synchronous_ack, const Context& ctx, const Node& node) {
  DeferredAck ack(ctx, node, synchronous_ack, [&](const Context& ack_ctx, const Node& built) {
    if (Result<void> acked = client.SendNode(ack_ctx, built); !acked) {
      client.Log().Warnf("Failed to send acknowledgement for {} {}: {}", node.tag,
                         AttrGetter(node).OptionalString("id"), acked.error());
    }
  });
  client.DispatchEvent(CallEvent(node));
  ack.Complete(false, client.Log());  // no event handler can refuse a call
}

}  // namespace

// The handler holds only the client, which outlives its own handlers, and a copy of the setting,
// so this component may go before the client does.
Calls::Calls(Client& client, bool synchronous_ack)
    : client_(client), synchronous_ack_(synchronous_ack) {
  client_.SetNodeHandler("call", [&client, synchronous_ack](const Context& ctx, const Node& node) {
    HandleCall(client, synchronous_ack, ctx, node);
  });
}

void Calls::HandleCallEvent(const Context& ctx, const Node& node) {
  HandleCall(client_, synchronous_ack_, ctx, node);
}

// Success means that the node was sent; no answer is awaited. The reduced caller address serves
// both as the recipient and as the call's creator.
Result<void> Calls::RejectCall(const Context& ctx, const JID& call_from,
                               const std::string& call_id) {
  const JID own = client_.Store()->GetJID();
  // Checked first, since the message ID and the "from" attribute below are both made from the own
  // JID.
  if (own.IsEmpty()) return Fail(kErrNotLoggedIn);
  const JID caller = call_from.ToNonAD();
  return client_.SendNode(
      ctx,
      MakeNode("call", {{"id", GenerateMessageID(own)}, {"from", own.ToNonAD()}, {"to", caller}},
               std::vector{MakeNode("reject", {{"call-id", call_id},
                                               {"call-creator", caller},
                                               {"count", std::string("0")}})}));
}

}  // namespace ostrel::tamsel
