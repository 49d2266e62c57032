#pragma once

// Reporting tokens: a 16-byte keyed digest over a fixed selection of an outgoing message's fields,
// binding what was sent to the message's secret so that a recipient who reports it can prove its
// content.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "tamsel/binary/node.h"
#include "tamsel/types/jid.h"

namespace WAWebProtobufsE2E {
class Message;
}

namespace ostrel::tamsel {

// One field kept for the token at its level of the message: kept whole, or, when it is a message
// or has subfields, rebuilt from the subfields alone.
struct ReportingField {
  std::uint32_t field_number = 0;
  bool is_message = false;
  std::vector<ReportingField> subfields;
};

// The fields of the end-to-end message that a token covers. Built once, then shared read-only.
std::span<const ReportingField> GetReportingFields();

// The selected fields of serialized `data`, ordered by field number (repeated ones in their
// order). A walk that meets data it cannot read keeps what it collected before; a group field ends
// it with nothing. Never reads beyond `data`.
Bytes ExtractReportingTokenContent(ByteView data, std::span<const ReportingField> fields);

// The content that the token of a serialized end-to-end message covers.
Bytes GetReportingToken(ByteView serialized_message);

// Whether a message gets a token: only when tokens are enabled, and never for reactions,
// encrypted reactions and event responses, or poll votes.
bool ShouldIncludeReportingToken(const WAWebProtobufsE2E::Message& message,
                                 bool send_reporting_tokens);

// The "reporting" node for `serialized_message` (as sent, before padding), keyed from the
// message's secret, sent by `sender` to `remote` under `message_id`.
Node GetMessageReportingToken(ByteView serialized_message,
                              const WAWebProtobufsE2E::Message& message, const JID& sender,
                              const JID& remote, std::string_view message_id);

}  // namespace ostrel::tamsel
