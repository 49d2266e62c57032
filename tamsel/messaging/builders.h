#pragma once

// Ready-made messages for actions on an existing message or chat. They only build; the caller
// sends the result.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"
#include "tamsel/types/jid.h"
#include "tamsel/types/message_info.h"
#include "tamsel/types/own_account.h"

namespace WACommon {
class MessageKey;
}
namespace WAWebProtobufsE2E {
class Message;
}

namespace ostrel::tamsel {

// The key of message `id` in `chat`. A sender other than the account itself (phone number
// compared with phone number, LID with LID) makes the key someone else's, naming the sender in
// group chats; an empty sender is the account itself.
WACommon::MessageKey BuildMessageKey(const JID& chat, const JID& sender, std::string_view id,
                                     const OwnAddresses& own);

// Deletes a message for everyone: one's own with an empty sender, a member's as a group admin.
WAWebProtobufsE2E::Message BuildRevoke(const JID& chat, const JID& sender, std::string_view id,
                                       const OwnAddresses& own);
// An empty text removes an earlier reaction.
WAWebProtobufsE2E::Message BuildReaction(const JID& chat, const JID& sender, std::string_view id,
                                         std::string_view reaction, const OwnAddresses& own,
                                         Time now = SystemClock().Now());
// Replaces the content of one's own message `id`.
WAWebProtobufsE2E::Message BuildEdit(const JID& chat, std::string_view id,
                                     const WAWebProtobufsE2E::Message& new_content,
                                     Time now = SystemClock().Now());
// Asks the own phone to resend a message that could not be decrypted.
WAWebProtobufsE2E::Message BuildUnavailableMessageRequest(const JID& chat, const JID& sender,
                                                          std::string_view id,
                                                          const OwnAddresses& own);
// Asks the own phone for `count` messages older than `oldest`.
WAWebProtobufsE2E::Message BuildHistorySyncRequest(const MessageInfo& oldest, std::int32_t count);
// Sets a one-to-one chat's disappearing-message timer, in whole seconds.
WAWebProtobufsE2E::Message BuildDisappearingTimer(Duration timer, Time setting_time);

}  // namespace ostrel::tamsel
