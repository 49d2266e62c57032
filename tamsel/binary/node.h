#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "tamsel/types/jid.h"

namespace ostrel::tamsel {

// An attribute value. Nodes built here may hold numbers and flags; decoded nodes hold text and
// JIDs only, since the wire form carries numbers as their decimal text.
using AttrValue = std::variant<std::string, JID, std::int64_t, bool>;
// Sorted by name, which also makes the debug text of a node stable.
using AttrMap = std::map<std::string, AttrValue, std::less<>>;

struct Node;
// None, child nodes, bytes, or text (which decodes as bytes).
using NodeContent = std::variant<std::monostate, std::vector<Node>, Bytes, std::string>;

// One protocol node: a tag, attributes and content. A plain value.
struct Node {
  std::string tag;
  AttrMap attrs;
  NodeContent content;

  // The direct children, or none when the content is not a list of nodes.
  const std::vector<Node>& GetChildren() const;
  std::vector<Node> GetChildrenByTag(std::string_view tag) const;

  // Follows `path`, each step taking the first direct child with that tag. Returns the node
  // reached, or, when a step finds nothing, the last node reached before it.
  const Node& GetChildByTag(std::initializer_list<std::string_view> path) const;
  // As GetChildByTag, and whether every step matched.
  std::pair<const Node*, bool> GetOptionalChildByTag(
      std::initializer_list<std::string_view> path) const;

  // The byte content (text content as its bytes), or nothing for other content.
  std::optional<ByteView> BytesContent() const;

  // "<tag a="1">…</tag>": tag, sorted attributes, and the content. Two nodes with equal texts are
  // taken as equal.
  std::string XMLString() const;
  // As XMLString, with credentials ("auth" attributes) masked: the form for log lines.
  std::string LogString() const;

  friend bool operator==(const Node&, const Node&) = default;
};

// Shorthands for building nodes.
Node MakeNode(std::string tag, AttrMap attrs = {}, NodeContent content = {});

// What the content holds, for error texts: "none", "nodes", "bytes" or "text".
std::string_view ContentTypeName(const NodeContent& content);

}  // namespace ostrel::tamsel
