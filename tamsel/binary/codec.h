#pragma once

// The wire form of nodes. This encoding is our own, not the service's: a compact, self-describing
// form that the sandbox service speaks too. Nothing outside this folder depends on its bytes, so
// that it can be replaced alone.
//
// A frame payload is one flags byte (bit value 2: the rest is zlib-compressed) and one node:
//
//   node    := string(tag) varint(attribute count) attribute* content
//   attr    := string(key) (0x00 string(text) | 0x01 jid)
//   jid     := string(user) u8(agent) varint(device) varint(integrator) string(server)
//   content := 0x00 (none) | 0x01 varint(count) node* | 0x02 string(bytes)
//   string  := varint(length) bytes
//
// Varints are unsigned LEB128 of at most 32 bits. Numbers and flags in attributes travel as their
// decimal text ("true"/"false" for flags) and decode as text; JIDs stay typed; text content
// decodes as bytes.

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"
#include "tamsel/binary/node.h"

namespace ostrel::tamsel {

// Decoding refuses what is deeper or larger than this.
inline constexpr int kMaxNodeDepth = 32;
inline constexpr std::size_t kMaxUnpackedSize = 16 << 20;

inline constexpr ErrorKind kErrMalformedNode{"malformed node"};

// The frame payload of `node`, uncompressed.
Bytes Marshal(const Node& node);

// The node bytes of a received frame payload, inflated when its flag says so. Fails on an empty
// payload, bad zlib data, or more than kMaxUnpackedSize bytes once inflated.
Result<Bytes> Unpack(ByteView payload);

// One node from `data`. Fails with kErrMalformedNode on truncated or malformed data, nesting beyond
// kMaxNodeDepth, or "%d leftover bytes after decoding".
Result<Node> Unmarshal(ByteView data);

}  // namespace ostrel::tamsel
