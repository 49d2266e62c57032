#include "tamsel/messaging/receipts.h"

#include "tamsel/binary/attrs.h"
#include "tamsel/connection/errors.h"
#include "tamsel/messaging/message_node.h"

namespace ostrel::tamsel {
namespace {

void CopyAttr(const Node& from, std::string_view key, AttrMap& to) {
  if (const auto found = from.attrs.find(key); found != from.attrs.end()) {
    to.insert_or_assign(std::string(key), found->second);
  }
}

}  // namespace

std::vector<Receipt> GroupedReceipts(const Receipt& receipt, const Node& participants,
                                     const Logger& log) {
  std::vector<Receipt> receipts;
  Receipt base = receipt;
  base.message_ids = {AttrUtility(participants.attrs).OptionalString("key")};
  for (const Node& child : participants.GetChildren()) {
    if (child.tag != "user") {
      log.Warnf("Unexpected node in grouped receipt participants: {}", child.XMLString());
      continue;
    }
    AttrUtility attrs(child.attrs);
    Receipt user = base;
    user.timestamp = attrs.UnixTime("t");
    user.source.sender = attrs.Jid("jid");
    if (!attrs.OK()) {
      log.Warnf("Failed to parse user node {} in grouped receipt: {}", child.XMLString(),
                attrs.Errors().Text());
      continue;
    }
    receipts.push_back(std::move(user));
  }
  return receipts;
}

Result<ParsedReceipts> ParseReceipt(const Node& node, const OwnAddresses& own, const Logger& log) {
  Receipt receipt;
  TRY(ParseMessageSource(node, false, own, receipt.source));
  AttrUtility attrs(node.attrs);
  receipt.timestamp = attrs.UnixTime("t");
  receipt.type = attrs.OptionalString("type");
  receipt.message_sender = attrs.OptionalJIDOrEmpty("recipient");

  if (receipt.source.is_group && receipt.source.sender.IsEmpty()) {
    const std::vector<Node> groups = node.GetChildrenByTag("participants");
    if (groups.empty()) return Fail(MakeElementMissingError("participants", "grouped receipt"));
    std::vector<Receipt> receipts;
    for (const Node& participants : groups) {
      std::vector<Receipt> more = GroupedReceipts(receipt, participants, log);
      receipts.insert(receipts.end(), more.begin(), more.end());
    }
    return ParsedReceipts{.receipts = std::move(receipts), .grouped = true};
  }

  const std::string id = attrs.String("id");
  if (!attrs.OK()) return Fail("failed to parse read receipt attrs: {}", attrs.Errors().Text());
  receipt.message_ids.push_back(id);
  const std::vector<Node>& children = node.GetChildren();
  if (children.size() == 1 && children[0].tag == "list") {
    for (const Node& item : children[0].GetChildren()) {
      if (item.tag != "item") continue;
      const auto found = item.attrs.find("id");
      if (found == item.attrs.end()) continue;
      if (const auto* text = std::get_if<std::string>(&found->second)) {
        receipt.message_ids.push_back(*text);
      }
    }
  }
  return ParsedReceipts{.receipts = {std::move(receipt)}};
}

Node BuildAck(const Node& node, int error_code, const BotJIDMap& bots) {
  AttrMap attrs{{"class", node.tag}};
  CopyAttr(node, "id", attrs);
  if (const auto from = node.attrs.find("from"); from != node.attrs.end()) {
    attrs.insert_or_assign("to", from->second);
  }
  CopyAttr(node, "participant", attrs);
  CopyAttr(node, "recipient", attrs);
  if (const auto recipient = attrs.find("recipient");
      recipient != attrs.end() && node.tag == "message") {
    if (const auto* bot = std::get_if<JID>(&recipient->second); bot && bot->server == kBotServer) {
      if (const auto mapped = bots.find(*bot); mapped != bots.end()) {
        recipient->second = mapped->second;
      }
    }
  }
  if (node.tag != "message") CopyAttr(node, "type", attrs);
  if (error_code != 0) attrs.insert_or_assign("error", std::to_string(error_code));
  return MakeNode("ack", std::move(attrs));
}

DeferredAck::DeferredAck(const Context& ctx, const Node& node, bool synchronous, Send send)
    : ctx_(ctx), node_(node), synchronous_(synchronous), send_(std::move(send)) {
  if (!synchronous_) send_(ctx_, BuildAck(node_));
}

void DeferredAck::Complete(bool refused, const Logger& log) {
  if (!synchronous_) return;
  if (refused || ctx_.Done()) {
    const Result<void> live = ctx_.Check();
    log.Debug("Not sending ack for node", {{"ctx_err", live ? std::string() : live.error().text()},
                                           {"cancelled", refused},
                                           {"node_tag", node_.tag}});
    return;
  }
  send_(ctx_, BuildAck(node_));
}

void HandleReceiptNode(const Context& ctx, const Node& node, const OwnAddresses& own,
                       bool synchronous_ack, const ReceiptHooks& hooks, const Logger& log) {
  DeferredAck ack(ctx, node, synchronous_ack, [&](const Context& ack_ctx, const Node& built) {
    if (auto sent = hooks.send_node(ack_ctx, built); !sent) {
      log.Warnf("Failed to send acknowledgement for {} {}: {}", node.tag,
                AttrUtility(node.attrs).OptionalString("id"), sent.error());
    }
  });
  bool refused = false;
  if (auto parsed = ParseReceipt(node, own, log); !parsed) {
    log.Warnf("Failed to parse receipt: {}", parsed.error());
  } else {
    for (const Receipt& receipt : parsed->receipts) {
      if (receipt.type == receipt_type::kRetry && hooks.on_retry) hooks.on_retry(receipt, node);
      // Retry receipts are reported too: the application may want to know a device struggled.
      const bool failed = hooks.dispatch(receipt);
      if (!parsed->grouped) refused = refused || failed;
    }
  }
  ack.Complete(refused, log);
}

AttrMap BuildBaseReceipt(std::string_view message_id, const Node& node) {
  AttrMap attrs{{"id", std::string(message_id)}};
  if (const auto from = node.attrs.find("from"); from != node.attrs.end()) {
    attrs.insert_or_assign("to", from->second);
  }
  CopyAttr(node, "recipient", attrs);
  CopyAttr(node, "participant", attrs);
  return attrs;
}

void ReceiptActivity::OnPresence(bool available) {
  std::uint32_t expected = available ? kInactive : kAvailable;
  state_.compare_exchange_strong(expected, available ? kAvailable : kInactive);
}

Node BuildMessageReceipt(const MessageInfo& info, const Node& node, bool active) {
  AttrMap attrs = BuildBaseReceipt(info.id, node);
  if (info.source.is_from_me) {
    attrs.insert_or_assign("type", std::string(info.type == "peer_msg" ? "peer_msg" : "sender"));
  } else if (!active) {
    attrs.insert_or_assign("type", std::string("inactive"));
  }
  return MakeNode("receipt", std::move(attrs));
}

Result<Node> BuildReadReceipt(const std::vector<std::string>& ids, Time timestamp, const JID& chat,
                              const JID& sender, std::optional<std::string_view> type,
                              bool read_receipts_off) {
  if (ids.empty()) return Fail("no message IDs specified");
  std::string receipt_type(type.value_or(receipt_type::kRead));
  if (receipt_type == receipt_type::kRead &&
      (chat.server == kNewsletterServer || read_receipts_off)) {
    receipt_type = receipt_type::kReadSelf;
  }
  AttrMap attrs{{"id", ids.front()},
                {"type", receipt_type},
                {"to", chat},
                {"t", std::to_string(timestamp.Unix())}};
  if (!sender.IsEmpty() && chat.server != kUserServer && chat.server != kLidServer &&
      chat.server != kMessengerServer) {
    attrs.insert_or_assign("participant", sender.ToNonAD());
  }
  NodeContent content;
  if (ids.size() > 1) {
    std::vector<Node> items;
    for (std::size_t i = 1; i < ids.size(); ++i) {
      items.push_back(MakeNode("item", {{"id", ids[i]}}));
    }
    content = std::vector<Node>{MakeNode("list", {}, std::move(items))};
  }
  return MakeNode("receipt", std::move(attrs), std::move(content));
}

}  // namespace ostrel::tamsel
