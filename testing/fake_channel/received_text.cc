#include "testing/fake_channel/received_text.h"

#include "contracts/wire/payloads.h"
#include "gateway/channel/events.h"

namespace ostrel::gateway {

DomainEventPtr ReceivedText(const Uuid& channel_id, const std::string& owner_id,
                            const std::string& chat, int n) {
  const Time sent = Time::FromUnix(1700000000 + n);
  return MakeEvent(event_names::kMessageReceived, channel_id, owner_id,
                   wire::ChannelMessageReceivedPayload{.channel_id = channel_id,
                                                       .message_id = "M" + std::to_string(n),
                                                       .internal_message_id = Uuid::Random(),
                                                       .remote_id = chat,
                                                       .sender_id = chat,
                                                       .author = "HUMAN",
                                                       .timestamp = sent.Unix(),
                                                       .occurred_at = sent,
                                                       .observed_at = sent,
                                                       .message_type = "TEXT",
                                                       .content = {R"({"text":"hi"})"},
                                                       .platform = "WHATSAPP",
                                                       .owner_id = owner_id});
}

}  // namespace ostrel::gateway
