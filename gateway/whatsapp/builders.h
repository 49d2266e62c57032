#pragma once

// Turns a send request's content into the end-to-end message that goes to the recipient. Building
// never sends or stores anything; media are fetched (see media_fetch.h) and uploaded through the
// channel's client first.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "gateway/channel/port.h"
#include "gateway/whatsapp/media_fetch.h"
#include "tamsel/media/media.h"
#include "tamsel/proto/forward.h"
#include "tamsel/types/own_account.h"

namespace ostrel::gateway::whatsapp {

struct MediaKind;

// A message that the channel has stored, as building needs it.
struct StoredMessage {
  std::string content;           // its content document
  std::string sender_remote_id;  // who wrote it; empty when unknown
  bool sent = false;             // the account wrote it, on this device or another
};

// What building needs of the live channel. Called on the sending request's thread.
class BuildEnvironment {
 public:
  virtual ~BuildEnvironment() = default;
  virtual Result<tamsel::UploadResponse> Upload(const Context& ctx, ByteView data,
                                                tamsel::MediaType type) = 0;
  // The linked device's addresses, device number included; empty before pairing.
  virtual tamsel::OwnAddresses Own() const = 0;
  // The stored message of `chat` with that platform id, if any.
  virtual Result<std::optional<StoredMessage>> FindMessage(const Context& ctx,
                                                           std::string_view chat,
                                                           std::string_view message_id) = 0;
  virtual Time Now() const = 0;
};

struct BuiltMessage {
  std::shared_ptr<WAWebProtobufsE2E::Message> message;
  // Of a forward: the text that it carries (a medium's caption), for the stored document.
  std::string forwarded_text;
};

class MessageBuilder {
 public:
  MessageBuilder(BuildEnvironment& environment, http::Client http, MediaFetchLimits limits = {})
      : environment_(environment), http_(std::move(http)), limits_(limits) {}

  // `message_type` picks the kind of a generic media request. Thread-safe.
  Result<BuiltMessage> Build(const Context& ctx, std::string_view message_type,
                             const SendContent& content) const;

 private:
  Result<BuiltMessage> Media(const Context& ctx, const MediaKind& kind, std::string_view address,
                             std::string_view caption, std::string_view file_name,
                             std::string_view mimetype,
                             const std::vector<std::string>& mentioned) const;
  Result<BuiltMessage> Forward(const Context& ctx, const SendForwardContent& forward) const;
  Result<BuiltMessage> Reaction(const Context& ctx, const SendReactionContent& reaction) const;
  Result<BuiltMessage> Status(const Context& ctx, const SendStatusContent& status) const;

  BuildEnvironment& environment_;
  http::Client http_;
  MediaFetchLimits limits_;
};

// The vCard 3.0 text of one contact. In each value a backslash becomes "\\" and each line break
// ("\r\n", "\r" or "\n") becomes "\n", so that a field can never add lines of its own; commas
// and semicolons are left as they are.
std::string BuildVCardFromInfo(std::string_view full_name, std::string_view phone_number,
                               std::string_view organization, std::string_view email);

// "#RRGGBB" or "RRGGBB" (opaque), "#AARRGGBB" or "AARRGGBB"; reading stops at the first character
// that is no hexadecimal digit. Any other length gives the default status background.
std::uint32_t ParseColorToARGB(std::string_view text);

inline constexpr std::uint32_t kDefaultStatusBackground = 0xFF1B8755;

}  // namespace ostrel::gateway::whatsapp
