/*
 * Searches node trees and writes them as indented XML-like text. The child lookups go through
 * GetChildren, which presents content that is not a node list as an empty one, so they need no
 * case for it. XMLString and LogString share one recursive writer and differ only in its mask
 * flag. GetChildren, GetChildByTag, GetOptionalChildByTag and BytesContent hand out references,
 * pointers or views into the tree, which hold only while the node lives and its content is
 * unchanged.
 */
#include "tamsel/binary/node.h"

#include "base/overloaded.h"
#include "base/text.h"

namespace ostrel::tamsel {
namespace {

// GetChildren returns a reference, so the empty result needs an object that outlives the call; all
// nodes without a child list share this one.
const std::vector<Node> kNoChildren;

// Single quotes pass through unchanged, which is enough because attribute values are written
// between double quotes.
void AppendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
}

// Decides between text and hex for byte content. Anything from 0x7f up counts as unprintable, so
// UTF-8 text beyond ASCII is shown as hex, and so is a carriage return. Empty input is printable.
bool IsPrintable(ByteView bytes) {
  for (const std::uint8_t b : bytes) {
    if (b < 0x20 && b != '\n' && b != '\t') return false;
    if (b >= 0x7f) return false;
  }
  return true;
}

// Writes the node at two spaces per indent level, without a newline at the end: the parent adds
// one after each child, and the root's text ends at its closing tag.
void AppendXML(std::string& out, const Node& node, bool mask, int indent) {
  const std::string pad(static_cast<std::size_t>(indent) * 2, ' ');
  out += pad;
  out += '<';
  out += node.tag;
  for (const auto& [key, value] : node.attrs) {
    out += ' ';
    out += key;
    out += "=\"";
    // The match is on the exact attribute name, at every depth since the flag is passed down.
    // Content is never masked.
    if (mask && key == "auth") {
      out += "***";
    } else {
      std::visit(Overloaded{
                     [&](const std::string& text) { AppendEscaped(out, text); },
                     [&](const JID& jid) { AppendEscaped(out, jid.String()); },
                     [&](std::int64_t number) { out += std::to_string(number); },
                     [&](bool flag) { out += flag ? "true" : "false"; },
                 },
                 value);
    }
    out += '"';
  }
  std::visit(Overloaded{
                 [&](std::monostate) { out += "/>"; },
                 [&](const std::vector<Node>& children) {
                   // An empty list prints like no content at all, so two such nodes have equal
                   // texts although operator== tells them apart.
                   if (children.empty()) {
                     out += "/>";
                     return;
                   }
                   out += ">\n";
                   for (const Node& child : children) {
                     AppendXML(out, child, mask, indent + 1);
                     out += '\n';
                   }
                   out += pad;
                   out += "</" + node.tag + ">";
                 },
                 [&](const Bytes& bytes) {
                   out += '>';
                   // Printable bytes take the same form as text content, so a node built with text
                   // prints the same after decoding has turned it into bytes.
                   if (IsPrintable(bytes)) {
                     AppendEscaped(out, AsText(bytes));
                   } else {
                     out += "<!-- " + std::to_string(bytes.size()) + " bytes -->" + Hex(bytes);
                   }
                   out += "</" + node.tag + ">";
                 },
                 [&](const std::string& text) {
                   out += '>';
                   AppendEscaped(out, text);
                   out += "</" + node.tag + ">";
                 },
             },
             node.content);
}

}  // namespace

const std::vector<Node>& Node::GetChildren() const {
  if (const auto* children = std::get_if<std::vector<Node>>(&content)) return *children;
  return kNoChildren;
}

std::vector<Node> Node::GetChildrenByTag(std::string_view tag) const {
  std::vector<Node> found;
  for (const Node& child : GetChildren()) {
    // Copies the whole subtree of each match, so the result does not depend on this node's
    // lifetime.
    if (child.tag == tag) found.push_back(child);
  }
  return found;
}

// The pointer is never null, as the walk starts at this node; an empty path returns this node and
// true. There is no backtracking: with two "a" children of which only the second holds a "b", the
// path {"a", "b"} stops at the first "a" and returns false.
std::pair<const Node*, bool> Node::GetOptionalChildByTag(
    std::initializer_list<std::string_view> path) const {
  const Node* reached = this;
  for (const std::string_view tag : path) {
    const Node* next = nullptr;
    for (const Node& child : reached->GetChildren()) {
      if (child.tag == tag) {
        next = &child;
        break;
      }
    }
    if (next == nullptr) return {reached, false};
    reached = next;
  }
  return {reached, true};
}

const Node& Node::GetChildByTag(std::initializer_list<std::string_view> path) const {
  return *GetOptionalChildByTag(path).first;
}

// Empty bytes or empty text give an empty view, which is distinct from the nullopt for nodes or no
// content.
std::optional<ByteView> Node::BytesContent() const {
  if (const auto* bytes = std::get_if<Bytes>(&content)) return ByteView(*bytes);
  if (const auto* text = std::get_if<std::string>(&content)) return ByteView(*text);
  return std::nullopt;
}

std::string Node::XMLString() const {
  std::string out;
  AppendXML(out, *this, false, 0);
  return out;
}

std::string Node::LogString() const {
  std::string out;
  AppendXML(out, *this, true, 0);
  return out;
}

Node MakeNode(std::string tag, AttrMap attrs, NodeContent content) {
  return Node{.tag = std::move(tag), .attrs = std::move(attrs), .content = std::move(content)};
}

std::string_view ContentTypeName(const NodeContent& content) {
  // Indexed by the variant's alternative, so the names must stay in the order in which NodeContent
  // lists its types.
  static constexpr std::string_view kNames[] = {"none", "nodes", "bytes", "text"};
  return kNames[content.index()];
}

}  // namespace ostrel::tamsel
