#pragma once

// The media type of bytes whose type nobody named, by the content-sniffing rules for an unknown
// type of the web's MIME sniffing standard: its signature table (scriptable types included) and
// the MP4 and WebM checks, on the first 512 bytes. "text/plain" for bytes without a binary byte,
// "application/octet-stream" when nothing matches.

#include <string_view>

#include "base/bytes.h"

namespace ostrel::gateway::whatsapp {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

std::string_view SniffMediaType(ByteView data);

}  // namespace ostrel::gateway::whatsapp
