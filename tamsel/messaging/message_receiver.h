#pragma once

// Receives every incoming "message" node: parses it, decrypts each encrypted element with the
// sender's session or sender key, decodes the plaintext, hands it to the event handlers and
// answers the node with a delivery receipt, an ack with an error code, or a retry receipt and an
// ack. Runs on the connection's node-handling thread, one node at a time.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "tamsel/binary/node.h"
#include "tamsel/messaging/message_decryptor.h"
#include "tamsel/messaging/receipts.h"
#include "tamsel/store/device.h"
#include "tamsel/types/message_info.h"

namespace WAWebProtobufsE2E {
class Message;
}

namespace ostrel::tamsel {

// A decrypted message.
struct MessageEvent {
  MessageInfo info;
  std::shared_ptr<const WAWebProtobufsE2E::Message> raw_message;
  // How often the sender had to send it again; 0 on a first delivery.
  int retry_count = 0;
};

// A message that could not be decrypted; a retry receipt has been sent for it.
struct UndecryptableMessageEvent {
  MessageInfo info;
  bool is_unavailable = false;
  std::string unavailable_type;
  // "hide" when the sender asks not to show the failure (edits, reactions, votes).
  std::string decrypt_fail_mode;
};

class MessageReceiver {
 public:
  struct Hooks {
    // Sends a node (acks and receipts) to the service.
    std::function<Result<void>(const Context& ctx, const Node& node)> send_node;
    // The event handlers: true when one of them failed, so that the node stays unacknowledged
    // and the service delivers it again.
    std::function<bool(const MessageEvent& event)> on_message;
    std::function<bool(const UndecryptableMessageEvent& event)> on_undecryptable;
    // Asks the sender's device to encrypt the message again.
    std::function<void(const Context& ctx, const Node& node, const MessageInfo& info,
                       bool force_include_identity)>
        send_retry_receipt;
    // Stores a pair of addresses of one sender that the node revealed.
    std::function<void(const Context& ctx, const JID& lid_or_pn, const JID& other)> store_lid_pn;
  };

  // `device` and `decryptor` must outlive the receiver.
  MessageReceiver(Device& device, MessageDecryptor& decryptor, ReceiptActivity& activity,
                  Hooks hooks, Logger log, bool enable_decrypted_event_buffer = false);

  void HandleEncryptedMessage(const Context& ctx, const Node& node);

 private:
  void DecryptMessages(const Context& ctx, MessageInfo& info, const Node& node);
  // Whether an event handler failed.
  bool HandleDecryptedMessage(const Context& ctx, const MessageInfo& info,
                              std::shared_ptr<const WAWebProtobufsE2E::Message> message,
                              int retry_count);
  void Send(const Context& ctx, const Node& node);

  Device& device_;
  MessageDecryptor& decryptor_;
  ReceiptActivity& activity_;
  const Hooks hooks_;
  const Logger log_;
  const bool buffer_enabled_;
};

}  // namespace ostrel::tamsel
