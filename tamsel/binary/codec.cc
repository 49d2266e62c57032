#include "tamsel/binary/codec.h"

#include <limits>

#include "base/compress.h"
#include "base/overloaded.h"

namespace ostrel::tamsel {
namespace {

enum : std::uint8_t { kAttrText = 0, kAttrJID = 1 };
enum : std::uint8_t { kContentNone = 0, kContentNodes = 1, kContentBytes = 2 };
constexpr std::uint8_t kFlagCompressed = 2;
// The least a node takes: an empty tag, no attributes, no content.
constexpr std::size_t kSmallestNode = 3;

class Writer {
 public:
  void Byte(std::uint8_t value) { out_.push_back(value); }

  void Varint(std::uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(value));
  }

  void String(ByteView bytes) {
    Varint(bytes.size());
    Append(out_, bytes);
  }

  void Node(const tamsel::Node& node) {
    String(node.tag);
    Varint(node.attrs.size());
    for (const auto& [key, value] : node.attrs) {
      String(key);
      std::visit(Overloaded{
                     [&](const std::string& text) {
                       Byte(kAttrText);
                       String(text);
                     },
                     [&](const JID& jid) { JIDValue(jid); },
                     [&](std::int64_t number) {
                       Byte(kAttrText);
                       String(std::to_string(number));
                     },
                     [&](bool flag) {
                       Byte(kAttrText);
                       String(flag ? "true" : "false");
                     },
                 },
                 value);
    }
    std::visit(Overloaded{
                   [&](std::monostate) { Byte(kContentNone); },
                   [&](const std::vector<tamsel::Node>& children) {
                     Byte(kContentNodes);
                     Varint(children.size());
                     for (const tamsel::Node& child : children) Node(child);
                   },
                   [&](const Bytes& bytes) {
                     Byte(kContentBytes);
                     String(bytes);
                   },
                   [&](const std::string& text) {
                     Byte(kContentBytes);
                     String(text);
                   },
               },
               node.content);
  }

  Bytes Take() { return std::move(out_); }

 private:
  void JIDValue(const JID& jid) {
    Byte(kAttrJID);
    String(jid.user);
    Byte(jid.raw_agent);
    Varint(jid.device);
    Varint(jid.integrator);
    String(jid.server);
  }

  Bytes out_;
};

class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - position_; }

  Result<std::uint8_t> Byte() {
    if (remaining() < 1) return Truncated();
    return data_[position_++];
  }

  Result<std::uint32_t> Varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      TRY_ASSIGN(const std::uint8_t b, Byte());
      value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) {
        if (value > std::numeric_limits<std::uint32_t>::max()) break;
        return static_cast<std::uint32_t>(value);
      }
    }
    return Fail(kErrMalformedNode, "varint too long at offset {}", position_);
  }

  Result<ByteView> String() {
    TRY_ASSIGN(const std::uint32_t length, Varint());
    if (length > remaining()) return Truncated();
    ByteView bytes = data_.subspan(position_, length);
    position_ += length;
    return bytes;
  }

  Result<tamsel::Node> Node(int depth) {
    if (depth > kMaxNodeDepth) {
      return Fail(kErrMalformedNode, "nodes nested deeper than {}", kMaxNodeDepth);
    }
    tamsel::Node node;
    TRY_ASSIGN(const ByteView tag, String());
    node.tag = ToString(tag);
    TRY_ASSIGN(const std::uint32_t attr_count, Varint());
    // Each attribute takes at least three bytes; a larger count cannot be honest.
    if (attr_count > remaining() / 3) return Truncated();
    for (std::uint32_t i = 0; i < attr_count; ++i) {
      TRY_ASSIGN(const ByteView key, String());
      TRY_ASSIGN(AttrValue value, Value());
      node.attrs.insert_or_assign(ToString(key), std::move(value));
    }
    TRY_ASSIGN(const std::uint8_t kind, Byte());
    switch (kind) {
      case kContentNone:
        break;
      case kContentNodes: {
        TRY_ASSIGN(const std::uint32_t count, Varint());
        if (count > remaining() / kSmallestNode) return Truncated();
        std::vector<tamsel::Node> children;
        children.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
          TRY_ASSIGN(tamsel::Node child, Node(depth + 1));
          children.push_back(std::move(child));
        }
        node.content = std::move(children);
        break;
      }
      case kContentBytes: {
        TRY_ASSIGN(const ByteView bytes, String());
        node.content = ToBytes(bytes);
        break;
      }
      default:
        return Fail(kErrMalformedNode, "unknown content kind {} at offset {}", kind, position_ - 1);
    }
    return node;
  }

 private:
  Result<AttrValue> Value() {
    TRY_ASSIGN(const std::uint8_t kind, Byte());
    if (kind == kAttrText) {
      TRY_ASSIGN(const ByteView text, String());
      return AttrValue(ToString(text));
    }
    if (kind != kAttrJID) {
      return Fail(kErrMalformedNode, "unknown attribute kind {} at offset {}", kind, position_ - 1);
    }
    JID jid;
    TRY_ASSIGN(const ByteView user, String());
    TRY_ASSIGN(jid.raw_agent, Byte());
    TRY_ASSIGN(const std::uint32_t device, Varint());
    TRY_ASSIGN(const std::uint32_t integrator, Varint());
    TRY_ASSIGN(const ByteView server, String());
    if (device > std::numeric_limits<std::uint16_t>::max() ||
        integrator > std::numeric_limits<std::uint16_t>::max()) {
      return Fail(kErrMalformedNode, "JID number out of range at offset {}", position_);
    }
    jid.user = ToString(user);
    jid.device = static_cast<std::uint16_t>(device);
    jid.integrator = static_cast<std::uint16_t>(integrator);
    jid.server = ToString(server);
    return AttrValue(std::move(jid));
  }

  std::unexpected<Error> Truncated() const {
    return Fail(kErrMalformedNode, "node data truncated at offset {}", position_);
  }

  ByteView data_;
  std::size_t position_ = 0;
};

}  // namespace

Bytes Marshal(const Node& node) {
  Writer writer;
  writer.Byte(0);
  writer.Node(node);
  return writer.Take();
}

Result<Bytes> Unpack(ByteView payload) {
  if (payload.empty()) return Fail(kErrMalformedNode, "empty frame");
  const ByteView rest = payload.subspan(1);
  if ((payload[0] & kFlagCompressed) == 0) return ToBytes(rest);
  return Inflate(rest, Compression::kZlib, kMaxUnpackedSize);
}

Result<Node> Unmarshal(ByteView data) {
  Reader reader(data);
  TRY_ASSIGN(Node node, reader.Node(0));
  if (reader.remaining() != 0) {
    return Fail(kErrMalformedNode, "{} leftover bytes after decoding", reader.remaining());
  }
  return node;
}

}  // namespace ostrel::tamsel
