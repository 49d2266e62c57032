#include "tamsel/messaging/reporting_token.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/digest.h"
#include "tamsel/messaging/message_secrets.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::tamsel {
namespace {

using Fields = std::vector<ReportingField>;

ReportingField Whole(std::uint32_t number) { return {.field_number = number}; }
ReportingField Inner(std::uint32_t number) { return {.field_number = number, .is_message = true}; }
ReportingField With(std::uint32_t number, Fields subfields) {
  return {.field_number = number, .subfields = std::move(subfields)};
}

// The context info of media and the like: only whether and how often it was forwarded.
ReportingField Forwarding(std::uint32_t number) { return With(number, {Whole(21), Whole(22)}); }

Fields BuildReportingFields() {
  const auto option = [](std::uint32_t number) { return With(number, {Whole(1), Whole(2)}); };
  const Fields poll = {Whole(2), option(3), Forwarding(5), option(8)};
  const Fields video = {Whole(2), Whole(6), Whole(7), Whole(13), Forwarding(17), Whole(20)};
  return {
      Whole(1),
      With(3, {Whole(2), Whole(3), Whole(8), Whole(11), Forwarding(17), Whole(25)}),
      With(4, {Whole(1), Whole(16), Forwarding(17)}),
      With(5, {Whole(3), Whole(4), Whole(5), Whole(16), Forwarding(17)}),
      With(6, {Whole(1), Forwarding(17), Whole(30)}),
      With(7, {Whole(2), Whole(7), Whole(10), Forwarding(17), Whole(20)}),
      With(8, {Whole(2), Whole(7), Whole(9), Forwarding(17), Whole(21)}),
      With(9, video),
      With(12, {Whole(1), Whole(2), Inner(14), Whole(15)}),
      With(18, {Whole(6), Whole(16), Forwarding(17)}),
      With(26, {Whole(4), Whole(5), Whole(8), Whole(13), Forwarding(17)}),
      With(28, {Whole(1), Whole(2), Whole(4), Whole(5), Whole(6), Forwarding(7)}),
      With(37, {Inner(1)}),
      With(49, poll),
      With(53, {Inner(1)}),
      With(55, {Inner(1)}),
      With(58, {Inner(1)}),
      With(59, {Inner(1)}),
      With(60, poll),
      With(64, poll),
      With(66, video),
      With(74, {Inner(1)}),
      With(87, {Inner(1)}),
      With(88, {Whole(1), With(2, {Whole(1)}), Forwarding(3)}),
      With(92, {Inner(1)}),
      With(93, {Inner(1)}),
      With(94, {Inner(1)}),
  };
}

// A cursor over serialized data that never reads past its end.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  bool AtEnd() const { return position_ >= data_.size(); }
  std::size_t position() const { return position_; }

  // A varint of at most 10 bytes, or nothing when the data ends inside it or it is longer.
  std::optional<std::uint64_t> Varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10 && position_ < data_.size(); ++i) {
      const std::uint8_t byte = data_[position_++];
      value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  // Moves past `count` bytes, when there are that many.
  bool Skip(std::uint64_t count) {
    if (count > data_.size() - position_) return false;
    position_ += count;
    return true;
  }

 private:
  ByteView data_;
  std::size_t position_ = 0;
};

void AppendVarint(Bytes& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

std::span<const ReportingField> GetReportingFields() {
  static const Fields fields = BuildReportingFields();
  return fields;
}

Bytes ExtractReportingTokenContent(ByteView data, std::span<const ReportingField> fields) {
  std::vector<std::pair<std::uint64_t, Bytes>> pieces;
  Reader reader(data);
  while (!reader.AtEnd()) {
    const std::size_t start = reader.position();
    const std::optional<std::uint64_t> key = reader.Varint();
    if (!key) break;
    const std::uint64_t number = *key >> 3;
    const int wire_type = static_cast<int>(*key & 7);
    std::optional<std::uint64_t> length;
    bool complete = false;
    switch (wire_type) {
      case 0:
        complete = reader.Varint().has_value();
        break;
      case 1:
        complete = reader.Skip(8);
        break;
      case 2:
        length = reader.Varint();
        complete = length && reader.Skip(*length);
        break;
      case 5:
        complete = reader.Skip(4);
        break;
      default:
        return {};
    }
    // A value cut short ends the walk like an unreadable key.
    if (!complete) break;

    const auto entry = std::ranges::find(fields, number, &ReportingField::field_number);
    if (entry == fields.end()) continue;
    const ByteView whole = data.subspan(start, reader.position() - start);
    if (wire_type == 2 && (entry->is_message || !entry->subfields.empty())) {
      const ByteView value = data.subspan(reader.position() - *length, *length);
      const Bytes inner = ExtractReportingTokenContent(value, entry->subfields);
      if (inner.empty()) continue;
      Bytes piece;
      AppendVarint(piece, number << 3 | 2);
      AppendVarint(piece, inner.size());
      Append(piece, inner);
      pieces.emplace_back(number, std::move(piece));
    } else {
      pieces.emplace_back(number, ToBytes(whole));
    }
  }
  // By field number, repeated fields in their order of occurrence.
  std::vector<std::size_t> order(pieces.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    return std::pair(pieces[a].first, a) < std::pair(pieces[b].first, b);
  });
  Bytes content;
  for (const std::size_t i : order) Append(content, pieces[i].second);
  return content;
}

Bytes GetReportingToken(ByteView serialized_message) {
  return ExtractReportingTokenContent(serialized_message, GetReportingFields());
}

bool ShouldIncludeReportingToken(const WAWebProtobufsE2E::Message& message,
                                 bool send_reporting_tokens) {
  return send_reporting_tokens && !message.has_reactionmessage() &&
         !message.has_encreactionmessage() && !message.has_enceventresponsemessage() &&
         !message.has_pollupdatemessage();
}

Node GetMessageReportingToken(ByteView serialized_message,
                              const WAWebProtobufsE2E::Message& message, const JID& sender,
                              const JID& remote, std::string_view message_id) {
  const std::string& secret = message.messagecontextinfo().messagesecret();
  const MsgSecretKey key =
      GenerateMsgSecretKey(msg_secret_type::kReportToken, remote, message_id, sender, secret);
  const ByteArray<32> digest = HmacSha256(key.key, GetReportingToken(serialized_message));
  Node token = MakeNode("reporting_token", {{"v", std::string("2")}},
                        Bytes(digest.begin(), digest.begin() + 16));
  return MakeNode("reporting", {}, std::vector<Node>{std::move(token)});
}

}  // namespace ostrel::tamsel
