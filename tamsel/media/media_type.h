#pragma once

// The media classes, the keys of an encrypted media blob, and what a media message says of its
// content.
//
// Every piece of media is encrypted with keys derived from one random 32-byte media key, and
// named on the wire by its class. The blob on the media hosts is the AES-256-CBC ciphertext of the
// PKCS#7-padded plaintext, followed by the first 10 bytes of HMAC-SHA256 over IV and ciphertext.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace google::protobuf {
class Message;
}

namespace ostrel::tamsel {

// Stickers have no class of their own: they are images.
enum class MediaType : std::uint8_t {
  kImage,
  kVideo,
  kAudio,
  kDocument,
  kHistory,
  kAppState,
  kStickerPack,
  kLinkThumbnail,
};

// The service's key-derivation text of the class, "WhatsApp Image Keys" for images.
std::string_view MediaTypeText(MediaType type);
// The class word of URLs (the "mms type"), "image" for images.
std::string_view MmsType(MediaType type);

// How many of the blob's trailing bytes are its MAC.
inline constexpr std::size_t kMediaHmacLength = 10;

// The keys of one blob, all derived from its media key.
struct MediaKeys {
  ByteArray<16> iv{};
  ByteArray<32> cipher_key{};
  ByteArray<32> mac_key{};
  ByteArray<32> ref_key{};  // derived as the service does, used by nothing here
};

// HKDF-SHA256 of the media key (of whatever length, empty too) with the class's text as info.
MediaKeys GetMediaKeys(ByteView media_key, MediaType type);

// What a received media message says of its content: where it lies, its keys and hashes.
// A field the message lacks is empty; only the encrypted-file hash tells absent from empty, since
// a present one, even empty, means the content is encrypted.
struct DownloadableMessage {
  // Empty when the message's kind has no media class.
  std::optional<MediaType> media_type;
  // The short name of the message's schema type, for error texts.
  std::string type_name;
  std::string url;
  std::string direct_path;
  std::string media_key;
  std::optional<std::string> file_enc_sha256;
  std::string file_sha256;
  // The plaintext length, when the message states one.
  std::optional<std::uint64_t> file_length;

  // The plaintext length as a signed number, -1 when unknown.
  std::int64_t Size() const;
};

// The media class of a schema message, by the short name of its type ("ImageMessage",
// "StickerMetadata", "ExternalBlobReference", ...), whatever its package. Nothing for other kinds.
std::optional<MediaType> GetMediaType(const google::protobuf::Message& message);

// Reads the media fields of any schema message that has them (directPath, mediaKey, fileSHA256,
// fileEncSHA256, URL or url, fileLength or fileSizeBytes). An absent length stays unknown.
DownloadableMessage ToDownloadable(const google::protobuf::Message& message);

}  // namespace ostrel::tamsel
