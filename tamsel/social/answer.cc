/*
 * Turns a missing element into an error and unreadable content into empty text.
 */
#include "tamsel/social/answer.h"

#include "tamsel/connection/errors.h"

namespace ostrel::tamsel::social {

Result<const Node*> RequireChild(const Node& answer, std::string_view tag, std::string_view place) {
  const auto [child, found] = answer.GetOptionalChildByTag({tag});
  if (!found) return Fail(MakeElementMissingError(std::string(tag), std::string(place)));
  // This points into the answer's tree, so the caller has to keep `answer` alive.
  return child;
}

std::string ContentText(const Node& node) {
  const std::optional<ByteView> bytes = node.BytesContent();
  if (!bytes) return {};
  return ToString(*bytes);
}

}  // namespace ostrel::tamsel::social
