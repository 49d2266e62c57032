#pragma once

// The JSON documents that a WhatsApp channel writes into its events and rows: the content of a
// message under its message type, and what a pairing code shows. The sent side writes these records
// in field order; the received side writes the same keys in ascending byte order (content.cc), and
// the API document describes both from these field lists.
//
// Thumbnails are standard base64 text; every key of a data record is left out when empty, so a
// sent message carries only what its request named.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/fields.h"

namespace ostrel::gateway::whatsapp {

// The platform event of a pairing code, whose payload is WhatsAppQRCodeUpdated.
inline constexpr std::string_view kQrCodeUpdatedEvent = "channel.gateway.qr_code_updated";

// What the interface shows of a pairing code.
struct WhatsAppQRCodeUpdated {
  std::string code;

  static constexpr auto JsonFields() {
    return json::Fields("WhatsAppQRCodeUpdated",
                        json::Field("code", &WhatsAppQRCodeUpdated::code).Rules("required"));
  }
};

// --- Text ---------------------------------------------------------------------------------------

struct ExtendedTextData {
  std::string text;
  std::string matched_text;
  std::string title;

  static constexpr auto JsonFields() {
    return json::Fields("ExtendedTextData",
                        json::Field("text", &ExtendedTextData::text).OmitEmpty(),
                        json::Field("matchedText", &ExtendedTextData::matched_text).OmitEmpty(),
                        json::Field("title", &ExtendedTextData::title).OmitEmpty());
  }
};

// The message a reply quotes.
struct WhatsAppContextInfo {
  std::string stanza_id;
  std::string participant;  // the quoted sender's address without its server
  std::string quoted_message_type;
  json::RawJson quoted_message_content;  // that message's own content document
  std::string quoted_sender_name;

  static constexpr auto JsonFields() {
    return json::Fields(
        "WhatsAppContextInfo", json::Field("stanzaId", &WhatsAppContextInfo::stanza_id).OmitEmpty(),
        json::Field("participant", &WhatsAppContextInfo::participant).OmitEmpty(),
        json::Field("quotedMessageType", &WhatsAppContextInfo::quoted_message_type)
            .OmitEmpty()
            .Describe("A message type, or \"protocol\" or \"unknown\"."),
        json::Field("quotedMessageContent", &WhatsAppContextInfo::quoted_message_content)
            .OmitEmpty(),
        json::Field("quotedSenderName", &WhatsAppContextInfo::quoted_sender_name).OmitEmpty());
  }
};

// Texts, links, statuses and forwards. A forward records the chat and message it came from.
struct WhatsAppTextContent {
  std::string text;
  std::optional<ExtendedTextData> extended_text_message;
  std::optional<WhatsAppContextInfo> context_info;
  bool forward = false;
  std::string remote_id;
  std::string message_id;

  static constexpr auto JsonFields() {
    return json::Fields(
        "WhatsAppTextContent", json::Field("text", &WhatsAppTextContent::text),
        json::Field("extendedTextMessage", &WhatsAppTextContent::extended_text_message).OmitEmpty(),
        json::Field("contextInfo", &WhatsAppTextContent::context_info).OmitEmpty(),
        json::Field("forward", &WhatsAppTextContent::forward).OmitEmpty(),
        json::Field("remoteId", &WhatsAppTextContent::remote_id).OmitEmpty(),
        json::Field("messageId", &WhatsAppTextContent::message_id).OmitEmpty());
  }
};

// --- Media --------------------------------------------------------------------------------------

struct ImageMessageData {
  std::string url;
  std::string caption;
  std::string mimetype;
  std::string jpeg_thumbnail;
  std::uint64_t file_length = 0;
  std::uint32_t height = 0;
  std::uint32_t width = 0;

  static constexpr auto JsonFields() {
    return json::Fields(
        "ImageMessageData", json::Field("url", &ImageMessageData::url).OmitEmpty(),
        json::Field("caption", &ImageMessageData::caption).OmitEmpty(),
        json::Field("mimetype", &ImageMessageData::mimetype).OmitEmpty(),
        json::Field("jpegThumbnail", &ImageMessageData::jpeg_thumbnail).OmitEmpty().Format("byte"),
        json::Field("fileLength", &ImageMessageData::file_length).OmitEmpty(),
        json::Field("height", &ImageMessageData::height).OmitEmpty(),
        json::Field("width", &ImageMessageData::width).OmitEmpty());
  }
};

struct VideoMessageData {
  std::string url;
  std::string caption;
  std::string mimetype;
  std::string jpeg_thumbnail;
  std::uint32_t seconds = 0;
  std::uint64_t file_length = 0;

  static constexpr auto JsonFields() {
    return json::Fields(
        "VideoMessageData", json::Field("url", &VideoMessageData::url).OmitEmpty(),
        json::Field("caption", &VideoMessageData::caption).OmitEmpty(),
        json::Field("mimetype", &VideoMessageData::mimetype).OmitEmpty(),
        json::Field("jpegThumbnail", &VideoMessageData::jpeg_thumbnail).OmitEmpty().Format("byte"),
        json::Field("seconds", &VideoMessageData::seconds).OmitEmpty(),
        json::Field("fileLength", &VideoMessageData::file_length).OmitEmpty());
  }
};

struct AudioMessageData {
  std::string url;
  std::string mimetype;
  bool ptt = false;  // a voice note
  std::uint32_t seconds = 0;
  std::uint64_t file_length = 0;

  static constexpr auto JsonFields() {
    return json::Fields("AudioMessageData", json::Field("url", &AudioMessageData::url).OmitEmpty(),
                        json::Field("mimetype", &AudioMessageData::mimetype).OmitEmpty(),
                        json::Field("ptt", &AudioMessageData::ptt).OmitEmpty(),
                        json::Field("seconds", &AudioMessageData::seconds).OmitEmpty(),
                        json::Field("fileLength", &AudioMessageData::file_length).OmitEmpty());
  }
};

struct DocumentMessageData {
  std::string url;
  std::string caption;
  std::string mimetype;
  std::string file_name;
  std::string jpeg_thumbnail;
  std::uint64_t file_length = 0;

  static constexpr auto JsonFields() {
    return json::Fields("DocumentMessageData",
                        json::Field("url", &DocumentMessageData::url).OmitEmpty(),
                        json::Field("caption", &DocumentMessageData::caption).OmitEmpty(),
                        json::Field("mimetype", &DocumentMessageData::mimetype).OmitEmpty(),
                        json::Field("fileName", &DocumentMessageData::file_name).OmitEmpty(),
                        json::Field("jpegThumbnail", &DocumentMessageData::jpeg_thumbnail)
                            .OmitEmpty()
                            .Format("byte"),
                        json::Field("fileLength", &DocumentMessageData::file_length).OmitEmpty());
  }
};

struct StickerMessageData {
  std::string url;
  std::string mimetype;
  bool is_animated = false;
  std::string png_thumbnail;
  std::uint64_t file_length = 0;

  static constexpr auto JsonFields() {
    return json::Fields(
        "StickerMessageData", json::Field("url", &StickerMessageData::url).OmitEmpty(),
        json::Field("mimetype", &StickerMessageData::mimetype).OmitEmpty(),
        json::Field("isAnimated", &StickerMessageData::is_animated).OmitEmpty(),
        json::Field("pngThumbnail", &StickerMessageData::png_thumbnail).OmitEmpty().Format("byte"),
        json::Field("fileLength", &StickerMessageData::file_length).OmitEmpty());
  }
};

struct LocationMessageData {
  double degrees_latitude = 0;
  double degrees_longitude = 0;
  std::string name;
  std::string address;
  std::string jpeg_thumbnail;

  static constexpr auto JsonFields() {
    return json::Fields(
        "LocationMessageData",
        json::Field("degreesLatitude", &LocationMessageData::degrees_latitude).OmitEmpty(),
        json::Field("degreesLongitude", &LocationMessageData::degrees_longitude).OmitEmpty(),
        json::Field("name", &LocationMessageData::name).OmitEmpty(),
        json::Field("address", &LocationMessageData::address).OmitEmpty(),
        json::Field("jpegThumbnail", &LocationMessageData::jpeg_thumbnail)
            .OmitEmpty()
            .Format("byte"));
  }
};

// A media content document: one key, always written, around its data.
template <const char* kName, const char* kKey, typename Data>
struct MediaContent {
  Data data;

  static constexpr auto JsonFields() {
    return json::Fields(kName, json::Field(kKey, &MediaContent::data));
  }
};
inline constexpr char kImageContent[] = "WhatsAppImageContent";
inline constexpr char kImageKey[] = "imageMessage";
inline constexpr char kVideoContent[] = "WhatsAppVideoContent";
inline constexpr char kVideoKey[] = "videoMessage";
inline constexpr char kAudioContent[] = "WhatsAppAudioContent";
inline constexpr char kAudioKey[] = "audioMessage";
inline constexpr char kDocumentContent[] = "WhatsAppDocumentContent";
inline constexpr char kDocumentKey[] = "documentMessage";
inline constexpr char kStickerContent[] = "WhatsAppStickerContent";
inline constexpr char kStickerKey[] = "stickerMessage";
inline constexpr char kLocationContent[] = "WhatsAppLocationContent";
inline constexpr char kLocationKey[] = "locationMessage";
using WhatsAppImageContent = MediaContent<kImageContent, kImageKey, ImageMessageData>;
using WhatsAppVideoContent = MediaContent<kVideoContent, kVideoKey, VideoMessageData>;
using WhatsAppAudioContent = MediaContent<kAudioContent, kAudioKey, AudioMessageData>;
using WhatsAppDocumentContent = MediaContent<kDocumentContent, kDocumentKey, DocumentMessageData>;
using WhatsAppStickerContent = MediaContent<kStickerContent, kStickerKey, StickerMessageData>;
using WhatsAppLocationContent = MediaContent<kLocationContent, kLocationKey, LocationMessageData>;

// --- Contacts, polls, reactions -----------------------------------------------------------------

// One received contact card.
struct ContactMessageData {
  std::string display_name;
  std::string vcard;

  static constexpr auto JsonFields() {
    return json::Fields("ContactMessageData",
                        json::Field("displayName", &ContactMessageData::display_name).OmitEmpty(),
                        json::Field("vcard", &ContactMessageData::vcard).OmitEmpty());
  }
};

// One contact of a sent card.
struct ContactData {
  std::string full_name;
  std::string phone_number;
  std::string organization;
  std::string email;

  static constexpr auto JsonFields() {
    return json::Fields("ContactData", json::Field("fullName", &ContactData::full_name),
                        json::Field("phoneNumber", &ContactData::phone_number),
                        json::Field("organization", &ContactData::organization).OmitEmpty(),
                        json::Field("email", &ContactData::email).OmitEmpty());
  }
};

// A received card carries "contactMessage", a sent one "contacts".
struct WhatsAppContactContent {
  std::optional<ContactMessageData> contact_message;
  std::vector<ContactData> contacts;

  static constexpr auto JsonFields() {
    return json::Fields(
        "WhatsAppContactContent",
        json::Field("contactMessage", &WhatsAppContactContent::contact_message).OmitEmpty(),
        json::Field("contacts", &WhatsAppContactContent::contacts).OmitEmpty());
  }
};

struct PollMessageData {
  std::string question;
  std::vector<std::string> options;

  static constexpr auto JsonFields() {
    return json::Fields("PollMessageData", json::Field("question", &PollMessageData::question),
                        json::Field("options", &PollMessageData::options));
  }
};

struct WhatsAppPollContent {
  PollMessageData poll_message;

  static constexpr auto JsonFields() {
    return json::Fields("WhatsAppPollContent",
                        json::Field("pollMessage", &WhatsAppPollContent::poll_message));
  }
};

// The message a received reaction answers.
struct ReactionKeyData {
  std::string id;
  std::string remote_id;
  bool from_me = false;

  static constexpr auto JsonFields() {
    return json::Fields("ReactionKeyData", json::Field("id", &ReactionKeyData::id).OmitEmpty(),
                        json::Field("remoteId", &ReactionKeyData::remote_id).OmitEmpty(),
                        json::Field("fromMe", &ReactionKeyData::from_me).OmitEmpty());
  }
};

// An empty text takes a reaction back.
struct ReactionMessageData {
  std::string text;
  std::optional<ReactionKeyData> key;

  static constexpr auto JsonFields() {
    return json::Fields("ReactionMessageData", json::Field("text", &ReactionMessageData::text),
                        json::Field("key", &ReactionMessageData::key).OmitEmpty());
  }
};

struct WhatsAppReactionContent {
  ReactionMessageData reaction_message;
  std::string text;

  static constexpr auto JsonFields() {
    return json::Fields("WhatsAppReactionContent",
                        json::Field("reactionMessage", &WhatsAppReactionContent::reaction_message),
                        json::Field("text", &WhatsAppReactionContent::text).OmitEmpty());
  }
};

}  // namespace ostrel::gateway::whatsapp
