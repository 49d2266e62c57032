/*
 * Makes identifiers from the clock and fresh random bytes: hashed into text, or packed into one
 * number.
 */
#include "tamsel/messaging/message_id.h"

#include "base/bytes.h"
#include "base/digest.h"
#include "base/random.h"

namespace ostrel::tamsel {

MessageID GenerateMessageID(const JID& own_id, Time now) {
  Bytes data;
  Append(data, BigEndian<8>(static_cast<std::uint64_t>(now.Unix())));
  if (!own_id.IsEmpty()) {
    Append(data, own_id.user);
    Append(data, "@");
    // The server is this constant whatever own_id.server holds.
    Append(data, kLegacyUserServer);
  }
  Append(data, RandomArray<16>());
  const ByteArray<32> digest = Sha256(data);
  // Nine digest bytes give 18 digits, 22 characters with the prefix.
  return "3EB0" + UpperHex(ByteView(digest).first(9));
}

std::int64_t GenerateFacebookMessageID(Time now) {
  const ByteArray<4> random = RandomArray<4>();
  // The mask keeps 22 of the 32 random bits, so none reaches the time above them.
  const std::uint64_t low = ReadBigEndian(random) & ((1u << 22) - 1);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(now.UnixMillis()) << 22 | low);
}

MessageID GenerateClientMessageID(const JID& own_id, bool messenger_mode, Time now) {
  if (messenger_mode) return std::to_string(GenerateFacebookMessageID(now));
  return GenerateMessageID(own_id, now);
}

}  // namespace ostrel::tamsel
