#pragma once

// Media retries: asking the sender of a message to upload its media again, and the answer.
//
// The request is a "server-error" receipt that carries, sealed under a key derived from the
// message's media key, a record naming the message. The answer arrives later as a notification of
// type "mediaretry", which is handed on as it is: decrypting it is the business of whoever handles
// the event.

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "tamsel/binary/node.h"
#include "tamsel/connection/events.h"
#include "tamsel/types/jid.h"
#include "tamsel/types/message_info.h"

namespace ostrel::tamsel {

class Client;

using MediaRetry = events::MediaRetry;

// What a media retry needs of the client. The client provides it.
class MediaRetryLink {
 public:
  virtual ~MediaRetryLink() = default;
  // Sends one node without waiting for an answer.
  virtual Result<void> SendNode(const Context& ctx, const Node& node) = 0;
  // The device's own JID; empty when it is not paired.
  virtual JID OwnID() const = 0;
  // Hands an answer to the client's event handlers.
  virtual void DispatchMediaRetry(const MediaRetry& event) = 0;
};

// The link of a live client.
class ClientMediaRetryLink final : public MediaRetryLink {
 public:
  explicit ClientMediaRetryLink(Client& client) : client_(client) {}
  Result<void> SendNode(const Context& ctx, const Node& node) override;
  JID OwnID() const override;
  void DispatchMediaRetry(const MediaRetry& event) override;

 private:
  Client& client_;
};

struct EncryptedMediaRetry {
  Bytes ciphertext;  // with its 16-byte tag
  ByteArray<12> iv{};
};

// Seals the record naming `message_id` under the media key's retry key, with the id as
// additional data and a fresh IV.
Result<EncryptedMediaRetry> EncryptMediaRetryReceipt(std::string_view message_id,
                                                     ByteView media_key);

// Sends the request for `message`. Fails with kErrNotLoggedIn, sending nothing, when the device
// is not paired. The answer comes later, as a notification.
Result<void> SendMediaRetryReceipt(const Context& ctx, MediaRetryLink& link,
                                   const MessageInfo& message, ByteView media_key);

// The answer that a "mediaretry" notification carries.
Result<MediaRetry> ParseMediaRetryNotification(const Node& node);

// Parses and dispatches; a malformed notification is only logged, never dispatched.
void HandleMediaRetryNotification(MediaRetryLink& link, const Logger& log, const Node& node);

}  // namespace ostrel::tamsel
