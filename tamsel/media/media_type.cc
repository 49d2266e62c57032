#include "tamsel/media/media_type.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>

#include "base/digest.h"

namespace ostrel::tamsel {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

struct MediaClass {
  MediaType type;
  std::string_view text;
  std::string_view mms_type;
};

// The service fixes both texts of every class.
constexpr std::array<MediaClass, 8> kMediaClasses{{
    {MediaType::kImage, "WhatsApp Image Keys", "image"},
    {MediaType::kVideo, "WhatsApp Video Keys", "video"},
    {MediaType::kAudio, "WhatsApp Audio Keys", "audio"},
    {MediaType::kDocument, "WhatsApp Document Keys", "document"},
    {MediaType::kHistory, "WhatsApp History Keys", "md-msg-hist"},
    {MediaType::kAppState, "WhatsApp App State Keys", "md-app-state"},
    {MediaType::kStickerPack, "WhatsApp Sticker Pack Keys", "sticker-pack"},
    {MediaType::kLinkThumbnail, "WhatsApp Link Thumbnail Keys", "thumbnail-link"},
}};

struct MessageClass {
  std::string_view type_name;
  MediaType type;
};

// Schema message kinds that carry media, by the short name of their type.
constexpr std::array<MessageClass, 9> kMessageClasses{{
    {"ImageMessage", MediaType::kImage},
    {"StickerMessage", MediaType::kImage},
    {"StickerMetadata", MediaType::kImage},
    {"AudioMessage", MediaType::kAudio},
    {"VideoMessage", MediaType::kVideo},
    {"DocumentMessage", MediaType::kDocument},
    {"StickerPackMessage", MediaType::kStickerPack},
    {"HistorySyncNotification", MediaType::kHistory},
    {"ExternalBlobReference", MediaType::kAppState},
}};

const MediaClass& ClassOf(MediaType type) { return kMediaClasses[static_cast<std::size_t>(type)]; }

// The first of `names` that the message's type has as a field of `kind`.
const FieldDescriptor* FindField(const Message& message, std::initializer_list<const char*> names,
                                 FieldDescriptor::CppType kind) {
  for (const char* name : names) {
    const FieldDescriptor* field = message.GetDescriptor()->FindFieldByName(name);
    if (field != nullptr && !field->is_repeated() && field->cpp_type() == kind) return field;
  }
  return nullptr;
}

std::string Text(const Message& message, std::initializer_list<const char*> names) {
  const FieldDescriptor* field = FindField(message, names, FieldDescriptor::CPPTYPE_STRING);
  return field != nullptr ? message.GetReflection()->GetString(message, field) : std::string();
}

std::optional<std::string> OptionalText(const Message& message, const char* name) {
  const FieldDescriptor* field = FindField(message, {name}, FieldDescriptor::CPPTYPE_STRING);
  if (field == nullptr || !message.GetReflection()->HasField(message, field)) return std::nullopt;
  return message.GetReflection()->GetString(message, field);
}

std::optional<std::uint64_t> OptionalLength(const Message& message, const char* name) {
  const FieldDescriptor* field = FindField(message, {name}, FieldDescriptor::CPPTYPE_UINT64);
  if (field == nullptr || !message.GetReflection()->HasField(message, field)) return std::nullopt;
  return message.GetReflection()->GetUInt64(message, field);
}

}  // namespace

std::string_view MediaTypeText(MediaType type) { return ClassOf(type).text; }

std::string_view MmsType(MediaType type) { return ClassOf(type).mms_type; }

MediaKeys GetMediaKeys(ByteView media_key, MediaType type) {
  const Bytes expanded = HkdfSha256(media_key, {}, MediaTypeText(type), 112);
  MediaKeys keys;
  auto next = expanded.begin();
  for (std::span<std::uint8_t> key :
       {std::span<std::uint8_t>(keys.iv), std::span<std::uint8_t>(keys.cipher_key),
        std::span<std::uint8_t>(keys.mac_key), std::span<std::uint8_t>(keys.ref_key)}) {
    std::copy_n(next, key.size(), key.begin());
    next += static_cast<std::ptrdiff_t>(key.size());
  }
  return keys;
}

std::int64_t DownloadableMessage::Size() const {
  if (!file_length) return -1;
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(*file_length, std::numeric_limits<std::int64_t>::max()));
}

std::optional<MediaType> GetMediaType(const Message& message) {
  const std::string& name = message.GetDescriptor()->name();
  for (const MessageClass& entry : kMessageClasses) {
    if (entry.type_name == name) return entry.type;
  }
  return std::nullopt;
}

DownloadableMessage ToDownloadable(const Message& message) {
  DownloadableMessage media{
      .media_type = GetMediaType(message),
      .type_name = message.GetDescriptor()->name(),
      .url = Text(message, {"URL", "url"}),
      .direct_path = Text(message, {"directPath"}),
      .media_key = Text(message, {"mediaKey"}),
      .file_enc_sha256 = OptionalText(message, "fileEncSHA256"),
      .file_sha256 = Text(message, {"fileSHA256"}),
      .file_length = OptionalLength(message, "fileLength"),
  };
  // A stated length wins over a stated size, as with app-state blob references that have only
  // the latter.
  if (!media.file_length) media.file_length = OptionalLength(message, "fileSizeBytes");
  return media;
}

}  // namespace ostrel::tamsel
