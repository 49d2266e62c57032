#include "gateway/whatsapp/content.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/json/fields.h"
#include "base/json/writer.h"
#include "base/overloaded.h"
#include "contracts/wire/enums.h"
#include "gateway/whatsapp/documents.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::gateway::whatsapp {
namespace {

namespace e2e = WAWebProtobufsE2E;

// A JSON object whose keys come out in ascending byte order whatever order they are put in.
class SortedObject {
 public:
  void String(std::string_view key, std::string_view value) { Put(key, json::Quoted(value)); }
  void Bytes(std::string_view key, std::string_view bytes) {
    Put(key, json::Quoted(Base64(AsBytes(bytes))));
  }
  void Uint(std::string_view key, std::uint64_t value) { Put(key, std::to_string(value)); }
  void Bool(std::string_view key, bool value) { Put(key, value ? "true" : "false"); }
  // Left out when not finite: JSON has no form for it.
  void Double(std::string_view key, double value) {
    if (!std::isfinite(value)) return;
    json::Writer writer;
    writer.Double(value);
    if (auto text = std::move(writer).Finish()) Put(key, *text);
  }
  void Strings(std::string_view key, const std::vector<std::string>& values) {
    std::string text = "[";
    for (const std::string& value : values) {
      if (text.size() > 1) text += ',';
      json::AppendQuoted(text, value);
    }
    Put(key, text + "]");
  }
  // `json` must already be one compact JSON value.
  void Raw(std::string_view key, std::string json) { Put(key, std::move(json)); }
  void Object(std::string_view key, const SortedObject& object) { Put(key, object.Text()); }

  bool empty() const { return members_.empty(); }
  std::string Text() const {
    std::string text = "{";
    for (const auto& [key, value] : members_) {
      if (text.size() > 1) text += ',';
      json::AppendQuoted(text, key);
      text += ':';
      text += value;
    }
    return text + "}";
  }

 private:
  static ByteView AsBytes(std::string_view bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  }
  void Put(std::string_view key, std::string value) {
    members_.insert_or_assign(std::string(key), std::move(value));
  }

  std::map<std::string, std::string> members_;
};

MessageContent Document(std::string_view type, const SortedObject& document) {
  return {std::string(type), document.Text()};
}

MessageContent Wrapped(std::string_view type, std::string_view key, const SortedObject& inner) {
  SortedObject document;
  document.Object(key, inner);
  return Document(type, document);
}

std::optional<SortedObject> ExtractContextInfo(const e2e::ContextInfo& context) {
  SortedObject info;
  if (context.has_stanzaid()) info.String("stanzaId", context.stanzaid());
  if (context.has_participant()) info.String("participant", StripJIDServer(context.participant()));
  if (context.has_quotedmessage()) {
    MessageContent quoted = ExtractMessageContent(&context.quotedmessage());
    info.String("quotedMessageType", quoted.type);
    if (quoted.document) info.Raw("quotedMessageContent", *quoted.document);
  }
  if (info.empty()) return std::nullopt;
  return info;
}

MessageContent ExtendedText(const e2e::ExtendedTextMessage& message) {
  SortedObject ext;
  if (message.has_text()) ext.String("text", message.text());
  if (message.has_matchedtext()) ext.String("matchedText", message.matchedtext());
  if (message.has_title()) ext.String("title", message.title());
  SortedObject document;
  if (message.has_text()) document.String("text", message.text());
  document.Object("extendedTextMessage", ext);
  if (message.has_contextinfo()) {
    if (auto info = ExtractContextInfo(message.contextinfo()))
      document.Object("contextInfo", *info);
  }
  return Document(wire::kMessageTypeText, document);
}

MessageContent Image(const e2e::ImageMessage& m) {
  SortedObject o;
  if (m.has_caption()) o.String("caption", m.caption());
  if (m.has_mimetype()) o.String("mimetype", m.mimetype());
  if (m.has_url()) o.String("url", m.url());
  if (m.has_jpegthumbnail()) o.Bytes("jpegThumbnail", m.jpegthumbnail());
  if (m.has_filelength()) o.Uint("fileLength", m.filelength());
  if (m.has_height()) o.Uint("height", m.height());
  if (m.has_width()) o.Uint("width", m.width());
  return Wrapped(wire::kMessageTypeImage, "imageMessage", o);
}

MessageContent Video(const e2e::VideoMessage& m) {
  SortedObject o;
  if (m.has_caption()) o.String("caption", m.caption());
  if (m.has_mimetype()) o.String("mimetype", m.mimetype());
  if (m.has_url()) o.String("url", m.url());
  if (m.has_jpegthumbnail()) o.Bytes("jpegThumbnail", m.jpegthumbnail());
  if (m.has_seconds()) o.Uint("seconds", m.seconds());
  if (m.has_filelength()) o.Uint("fileLength", m.filelength());
  return Wrapped(wire::kMessageTypeVideo, "videoMessage", o);
}

MessageContent Audio(const e2e::AudioMessage& m) {
  SortedObject o;
  if (m.has_mimetype()) o.String("mimetype", m.mimetype());
  if (m.has_url()) o.String("url", m.url());
  if (m.has_ptt()) o.Bool("ptt", m.ptt());
  if (m.has_seconds()) o.Uint("seconds", m.seconds());
  if (m.has_filelength()) o.Uint("fileLength", m.filelength());
  return Wrapped(wire::kMessageTypeAudio, "audioMessage", o);
}

MessageContent DocumentFile(const e2e::DocumentMessage& m) {
  SortedObject o;
  if (m.has_caption()) o.String("caption", m.caption());
  if (m.has_mimetype()) o.String("mimetype", m.mimetype());
  if (m.has_url()) o.String("url", m.url());
  if (m.has_filename()) o.String("fileName", m.filename());
  if (m.has_jpegthumbnail()) o.Bytes("jpegThumbnail", m.jpegthumbnail());
  if (m.has_filelength()) o.Uint("fileLength", m.filelength());
  return Wrapped(wire::kMessageTypeDocument, "documentMessage", o);
}

MessageContent Sticker(const e2e::StickerMessage& m) {
  SortedObject o;
  if (m.has_mimetype()) o.String("mimetype", m.mimetype());
  if (m.has_url()) o.String("url", m.url());
  if (m.has_isanimated()) o.Bool("isAnimated", m.isanimated());
  if (m.has_pngthumbnail()) o.Bytes("pngThumbnail", m.pngthumbnail());
  if (m.has_filelength()) o.Uint("fileLength", m.filelength());
  return Wrapped(wire::kMessageTypeSticker, "stickerMessage", o);
}

MessageContent Contact(const e2e::ContactMessage& m) {
  SortedObject o;
  if (m.has_displayname()) o.String("displayName", m.displayname());
  if (m.has_vcard()) o.String("vcard", m.vcard());
  return Wrapped(wire::kMessageTypeContact, "contactMessage", o);
}

MessageContent Location(const e2e::LocationMessage& m) {
  SortedObject o;
  if (m.has_degreeslatitude()) o.Double("degreesLatitude", m.degreeslatitude());
  if (m.has_degreeslongitude()) o.Double("degreesLongitude", m.degreeslongitude());
  if (m.has_name()) o.String("name", m.name());
  if (m.has_address()) o.String("address", m.address());
  if (m.has_jpegthumbnail()) o.Bytes("jpegThumbnail", m.jpegthumbnail());
  return Wrapped(wire::kMessageTypeLocation, "locationMessage", o);
}

MessageContent Poll(const e2e::PollCreationMessage& m) {
  SortedObject o;
  if (m.has_name()) o.String("question", m.name());
  std::vector<std::string> options;
  for (const auto& option : m.options()) {
    if (option.has_optionname()) options.push_back(option.optionname());
  }
  o.Strings("options", options);
  return Wrapped(wire::kMessageTypePoll, "pollMessage", o);
}

MessageContent Reaction(const e2e::ReactionMessage& m) {
  SortedObject reaction;
  reaction.String("text", m.text());
  if (m.has_key()) {
    SortedObject key;
    if (m.key().has_id()) key.String("id", m.key().id());
    if (m.key().has_remotejid()) key.String("remoteId", m.key().remotejid());
    if (m.key().has_fromme()) key.Bool("fromMe", m.key().fromme());
    reaction.Object("key", key);
  }
  SortedObject document;
  document.Object("reactionMessage", reaction);
  document.String("text", m.text());
  return Document(wire::kMessageTypeReaction, document);
}

// --- The sent side: the records of documents.h, written in field order.

// Lists and buttons are stored as the request wrote them, under its own field names.
std::string ListDocument(const SendListContent& list) {
  json::Writer w;
  w.BeginObject();
  w.Key("Title"), w.String(list.title);
  w.Key("Description"), w.String(list.description);
  w.Key("ButtonText"), w.String(list.button_text);
  w.Key("FooterText"), w.String(list.footer_text);
  w.Key("Sections");
  w.BeginArray();
  for (const SendListSection& section : list.sections) {
    w.BeginObject();
    w.Key("Title"), w.String(section.title);
    w.Key("Rows");
    w.BeginArray();
    for (const SendListRow& row : section.rows) {
      w.BeginObject();
      w.Key("Title"), w.String(row.title);
      w.Key("Description"), w.String(row.description);
      w.Key("RowID"), w.String(row.row_id);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::move(w).Finish().value_or("{}");
}

std::string ButtonDocument(const SendButtonContent& buttons) {
  json::Writer w;
  w.BeginObject();
  w.Key("Title"), w.String(buttons.title);
  w.Key("Description"), w.String(buttons.description);
  w.Key("Footer"), w.String(buttons.footer);
  w.Key("Buttons");
  w.BeginArray();
  for (const SendButtonItem& button : buttons.buttons) {
    w.BeginObject();
    w.Key("ButtonID"), w.String(button.button_id);
    w.Key("DisplayText"), w.String(button.display_text);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::move(w).Finish().value_or("{}");
}

double Finite(double value) { return std::isfinite(value) ? value : 0; }

}  // namespace

std::string StripJIDServer(std::string_view address) {
  return std::string(address.substr(0, address.find('@')));
}

MessageContent ExtractMessageContent(const e2e::Message* message) {
  if (message == nullptr) return {std::string(kContentUnknown), std::nullopt};
  const e2e::Message& m = *message;
  if (m.has_conversation()) {
    SortedObject document;
    document.String("text", m.conversation());
    return Document(wire::kMessageTypeText, document);
  }
  if (m.has_extendedtextmessage()) return ExtendedText(m.extendedtextmessage());
  if (m.has_imagemessage()) return Image(m.imagemessage());
  if (m.has_videomessage()) return Video(m.videomessage());
  if (m.has_audiomessage()) return Audio(m.audiomessage());
  if (m.has_documentmessage()) return DocumentFile(m.documentmessage());
  if (m.has_stickermessage()) return Sticker(m.stickermessage());
  if (m.has_contactmessage()) return Contact(m.contactmessage());
  if (m.has_locationmessage()) return Location(m.locationmessage());
  if (m.has_pollcreationmessage()) return Poll(m.pollcreationmessage());
  if (m.has_reactionmessage()) return Reaction(m.reactionmessage());
  if (m.has_protocolmessage()) return {std::string(kContentProtocol), std::nullopt};
  return {std::string(kContentUnknown), std::nullopt};
}

Result<std::string> BuildPersistContent(std::string_view message_type, const SendContent& content,
                                        std::string_view forwarded_text) {
  return std::visit(
      Overloaded{
          [](const SendTextContent& c) -> Result<std::string> {
            return json::Encode(WhatsAppTextContent{.text = c.text});
          },
          [&](const SendForwardContent& c) -> Result<std::string> {
            return json::Encode(WhatsAppTextContent{.text = std::string(forwarded_text),
                                                    .forward = true,
                                                    .remote_id = c.remote_id,
                                                    .message_id = c.message_id});
          },
          [](const SendStatusContent& c) -> Result<std::string> {
            return json::Encode(WhatsAppTextContent{.text = c.content});
          },
          [](const SendImageContent& c) -> Result<std::string> {
            return json::Encode(WhatsAppImageContent{{.url = c.media_url, .caption = c.caption}});
          },
          [](const SendVideoContent& c) -> Result<std::string> {
            return json::Encode(WhatsAppVideoContent{{.url = c.media_url, .caption = c.caption}});
          },
          [](const SendAudioContent& c) -> Result<std::string> {
            return json::Encode(WhatsAppAudioContent{{.url = c.media_url}});
          },
          [](const SendDocumentContent& c) -> Result<std::string> {
            return json::Encode(WhatsAppDocumentContent{
                {.url = c.media_url, .mimetype = c.mimetype, .file_name = c.file_name}});
          },
          [](const SendStickerContent& c) -> Result<std::string> {
            return json::Encode(WhatsAppStickerContent{{.url = c.media_url}});
          },
          [](const SendLocationContent& c) -> Result<std::string> {
            return json::Encode(WhatsAppLocationContent{{.degrees_latitude = Finite(c.latitude),
                                                         .degrees_longitude = Finite(c.longitude),
                                                         .name = c.name,
                                                         .address = c.address}});
          },
          [](const SendContactContent& c) -> Result<std::string> {
            WhatsAppContactContent document;
            for (const SendContactInfo& contact : c.contacts) {
              document.contacts.push_back(
                  {contact.full_name, contact.phone_number, contact.organization, contact.email});
            }
            return json::Encode(document);
          },
          [](const SendPollContent& c) -> Result<std::string> {
            WhatsAppPollContent poll{{.question = c.name}};
            for (const SendPollOption& option : c.options)
              poll.poll_message.options.push_back(option.option_name);
            return json::Encode(poll);
          },
          [](const SendReactionContent& c) -> Result<std::string> {
            return json::Encode(WhatsAppReactionContent{.reaction_message = {.text = c.reaction},
                                                        .text = c.reaction});
          },
          [&](const SendMediaContent& c) -> Result<std::string> {
            if (message_type == wire::kMessageTypeImage) {
              return json::Encode(WhatsAppImageContent{{.url = c.media_url, .caption = c.caption}});
            }
            if (message_type == wire::kMessageTypeVideo) {
              return json::Encode(WhatsAppVideoContent{{.url = c.media_url, .caption = c.caption}});
            }
            if (message_type == wire::kMessageTypeDocument) {
              return json::Encode(
                  WhatsAppDocumentContent{{.url = c.media_url, .file_name = c.file_name}});
            }
            return Fail("unsupported media type: {}", message_type);
          },
          [](const SendListContent& c) -> Result<std::string> { return ListDocument(c); },
          [](const SendButtonContent& c) -> Result<std::string> { return ButtonDocument(c); },
          [](const InternalTextContent& c) -> Result<std::string> {
            return json::Encode(WhatsAppTextContent{.text = c.text});
          },
      },
      content);
}

}  // namespace ostrel::gateway::whatsapp
