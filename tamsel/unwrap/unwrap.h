#pragma once

// Peels the wrappers that put a message's real content inside another message: sent from the
// account's own phone, to a bot, disappearing, view-once, a document with a caption, an animated
// sticker, an edit. The Message event keeps the message as received and shows what this finds.

#include <optional>
#include <string>

#include "tamsel/proto/forward.h"
#include "tamsel/types/message_info.h"

namespace ostrel::tamsel {

// The flags of the wrappers found, each set once the wrapper is peeled.
struct UnwrapFlags {
  bool is_bot_invoke = false;
  bool is_ephemeral = false;
  bool is_view_once = false;
  bool is_view_once_v2 = false;
  bool is_view_once_v2_extension = false;
  bool is_lottie_sticker = false;
  bool is_document_with_caption = false;
  bool is_edit = false;
};

struct Unwrapped {
  // Inside `raw`'s tree, or `raw` itself; valid as long as `raw` is.
  WAWebProtobufsE2E::Message* message = nullptr;
  UnwrapFlags flags;
  std::optional<DeviceSentMeta> device_sent;
};

// Tests each wrapper once, in a fixed order (device-sent, bot-invoke, ephemeral, view-once, its
// second version and that version's extension, animated sticker, document with caption, edit),
// each on what the one before left; a wrapper counts only when it holds a message. A wrapper
// inside a later one therefore stays. When the content found has no context information and
// `raw` has some, the content gets a copy of it, in `raw`'s tree, so doing this again gives the
// same.
Unwrapped UnwrapMessage(WAWebProtobufsE2E::Message& raw);

}  // namespace ostrel::tamsel
