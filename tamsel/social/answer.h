#pragma once

// Small readers of the answers that the account operations share.

#include <string>

#include "base/error.h"
#include "tamsel/binary/node.h"

namespace ostrel::tamsel::social {

// The first direct child `tag` of `answer`, or ElementMissingError naming `place`.
Result<const Node*> RequireChild(const Node& answer, std::string_view tag, std::string_view place);

// The byte or text content as text; empty for any other content.
std::string ContentText(const Node& node);

}  // namespace ostrel::tamsel::social
