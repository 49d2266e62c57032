/*
 * Turns the content of a send request into the protobuf message that WhatsApp carries. Build
 * visits the content's variant and either fills a message on the spot or hands over to Media,
 * Reaction, Status or Forward. Whatever carries a file passes through Media, which downloads it,
 * uploads it and writes the upload's fields into the message; Status and Forward call it too.
 * Forward and Reaction also look up stored messages through environment_. A step that fails
 * returns its error in place of a message.
 */
#include "gateway/whatsapp/builders.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/json/value.h"
#include "base/overloaded.h"
#include "contracts/wire/enums.h"
#include "gateway/whatsapp/documents.h"
#include "gateway/whatsapp/jid_text.h"
#include "gateway/whatsapp/sniff.h"
#include "tamsel/messaging/builders.h"
#include "tamsel/messaging/message_secrets.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::gateway::whatsapp {
namespace {

namespace e2e = WAWebProtobufsE2E;
using Font = e2e::ExtendedTextMessage::FontType;

struct FontName {
  std::string_view text;
  Font font;
};

// "SYSTEM" has no row, since FontFromText returns that font for a text it does not find. The
// array's size is written out, so a new row needs a larger number.
constexpr std::array<FontName, 7> kFonts = {{
    {"SYSTEM_TEXT", e2e::ExtendedTextMessage::SYSTEM_TEXT},
    {"FB_SCRIPT", e2e::ExtendedTextMessage::FB_SCRIPT},
    {"SYSTEM_BOLD", e2e::ExtendedTextMessage::SYSTEM_BOLD},
    {"MORNINGBREEZE_REGULAR", e2e::ExtendedTextMessage::MORNINGBREEZE_REGULAR},
    {"CALISTOGA_REGULAR", e2e::ExtendedTextMessage::CALISTOGA_REGULAR},
    {"EXO2_EXTRABOLD", e2e::ExtendedTextMessage::EXO2_EXTRABOLD},
    {"COURIERPRIME_BOLD", e2e::ExtendedTextMessage::COURIERPRIME_BOLD},
}};

// Exact and case-sensitive; anything else is the system font.
Font FontFromText(std::string_view text) {
  for (const FontName& name : kFonts) {
    if (name.text == text) return name.font;
  }
  return e2e::ExtendedTextMessage::SYSTEM;
}

// Appends `value` with a backslash and every line break escaped, so that it stays on its own line.
void AppendVCardValue(std::string& out, std::string_view value) {
  // Going byte by byte is enough for UTF-8, where neither a backslash nor a line break occurs
  // inside a multi-byte character.
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r' || c == '\n') {
      // A CR takes the LF after it along, so a CR LF pair gives one escaped break and not two. The
      // bounds are tested first, since a CR may be the last byte.
      if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') ++i;
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// Moves the message into shared ownership and leaves the rest of the result empty; Forward sets
// forwarded_text afterwards.
BuiltMessage Built(e2e::Message message) {
  return {std::make_shared<e2e::Message>(std::move(message)), {}};
}

// The text of a stored text document; none for any other kind of content.
std::optional<std::string> StoredText(std::string_view content) {
  // Content that is not a JSON object counts as "no text" rather than as an error, so Forward can
  // go on and try it as media.
  auto document = json::Parse(content);
  if (!document || document->kind() != json::Kind::kObject) return std::nullopt;
  static constexpr std::array<std::string_view, 6> kTextKeys = {
      "text", "extendedTextMessage", "contextInfo", "forward", "remoteId", "messageId"};
  // One key outside the list refuses the whole document: with a "text" beside an unlisted member,
  // forwarding the text alone would drop the other part unseen.
  for (const json::Member& member : document->members()) {
    if (std::find(kTextKeys.begin(), kTextKeys.end(), member.key) == kTextKeys.end()) {
      return std::nullopt;
    }
  }
  const json::Value* text = document->Find("text");
  // An empty string still counts as a text: the result then holds an empty string, which is not
  // the same as holding nothing.
  if (text == nullptr || text->kind() != json::Kind::kString) return std::nullopt;
  return text->text();
}

}  // namespace

// The five kinds of media message and how each is typed.
struct MediaKind {
  // Picks the submessage that Media fills. It is separate from `type`, the kind used for the
  // upload, because the two differ for a sticker, which is uploaded as an image.
  enum class Shape { kImage, kVideo, kAudio, kDocument, kSticker };
  Shape shape;
  std::string_view word;  // in error texts
  tamsel::MediaType type;
  std::string_view unknown_mimetype;  // replaces application/octet-stream; empty keeps it
  std::string_view fixed_mimetype;    // used whatever the bytes are
};

namespace {

using Shape = MediaKind::Shape;
// An empty unknown_mimetype or fixed_mimetype switches that rule off. Bytes that sniffing cannot
// place therefore become video/mp4 in a video, but stay application/octet-stream in an image or a
// document.
constexpr MediaKind kImage{Shape::kImage, "image", tamsel::MediaType::kImage, "", ""};
constexpr MediaKind kVideo{Shape::kVideo, "video", tamsel::MediaType::kVideo, "video/mp4", ""};
constexpr MediaKind kAudio{Shape::kAudio, "audio", tamsel::MediaType::kAudio,
                           "audio/ogg; codecs=opus", ""};
constexpr MediaKind kDocument{Shape::kDocument, "document", tamsel::MediaType::kDocument, "", ""};
constexpr MediaKind kSticker{Shape::kSticker, "sticker", tamsel::MediaType::kImage, "",
                             "image/webp"};
// Media takes its mentions by reference, so the calls that have none share this empty list.
const std::vector<std::string> kNoMentions;

// The score is 1 even when the stored message was itself a forward: no earlier count is carried
// over.
void MarkForwarded(e2e::ContextInfo& info) {
  info.set_isforwarded(true);
  info.set_forwardingscore(1);
}

// The context of the one medium of a built media message.
e2e::ContextInfo* MediaContextInfo(e2e::Message& message) {
  // Relies on Media having set exactly one medium. The mutable_ calls create what is absent, so a
  // message with none of the first four would gain a sticker at the last line.
  if (message.has_imagemessage()) return message.mutable_imagemessage()->mutable_contextinfo();
  if (message.has_videomessage()) return message.mutable_videomessage()->mutable_contextinfo();
  if (message.has_audiomessage()) return message.mutable_audiomessage()->mutable_contextinfo();
  if (message.has_documentmessage())
    return message.mutable_documentmessage()->mutable_contextinfo();
  return message.mutable_stickermessage()->mutable_contextinfo();
}

// Media that this channel sent, as its stored document names them.
struct SentMedia {
  // Points at one of the constants above, which last as long as the program.
  const MediaKind* kind;
  std::string address;  // the send request's own: an http, https or data URL
  std::string caption;
  std::string file_name;
  std::string mimetype;
};

// A member that is absent and one that is not a string both read as empty, so callers have a
// single case to test.
std::string StringMember(const json::Value& object, std::string_view key) {
  const json::Value* value = object.Find(key);
  return value != nullptr && value->kind() == json::Kind::kString ? std::string(value->text())
                                                                  : std::string();
}

// The medium of a document that a send of this channel stored, which names the address the
// request gave and nothing that its upload made. A document that holds the upload's length came
// from the platform (a copy seen from another device of the account): its address is the
// platform's encrypted blob, which cannot be sent again as it is.
std::optional<SentMedia> SentMediaOf(std::string_view content) {
  struct Key {
    std::string_view key;
    const MediaKind* kind;
  };
  // The document's key alone decides the kind; the stored MIME type has no say in it.
  const Key keys[] = {{kImageKey, &kImage},
                      {kVideoKey, &kVideo},
                      {kAudioKey, &kAudio},
                      {kDocumentKey, &kDocument},
                      {kStickerKey, &kSticker}};
  auto document = json::Parse(content);
  // Exactly one member is accepted: front() below needs at least one, and a second could hold
  // something that the forward would lose.
  if (!document || document->kind() != json::Kind::kObject || document->members().size() != 1) {
    return std::nullopt;
  }
  const json::Member& only = document->members().front();
  const auto key = std::ranges::find(keys, only.key, &Key::key);
  if (key == std::end(keys) || only.value.kind() != json::Kind::kObject ||
      only.value.Find("fileLength") != nullptr) {
    return std::nullopt;
  }
  SentMedia media{.kind = key->kind,
                  .address = StringMember(only.value, "url"),
                  .caption = StringMember(only.value, "caption"),
                  .file_name = StringMember(only.value, "fileName"),
                  .mimetype = StringMember(only.value, "mimetype")};
  // The address is the one member that a resend cannot do without; the caption, file name and MIME
  // type may be empty.
  if (media.address.empty()) return std::nullopt;
  return media;
}

}  // namespace

// Downloads, uploads and only then builds, so a failure leaves no half-made message. The arguments
// that a kind has no use for are ignored without an error: the caption counts for images and
// videos, the file name for documents, the mentions for images. Forward relies on this when it
// passes whatever the stored document held.
Result<BuiltMessage> MessageBuilder::Media(const Context& ctx, const MediaKind& kind,
                                           std::string_view address, std::string_view caption,
                                           std::string_view file_name, std::string_view mimetype,
                                           const std::vector<std::string>& mentioned) const {
  auto data = DownloadMediaFromURL(ctx, http_, address, limits_);
  if (!data) return Fail(data.error().Wrap(fmt::format("failed to download {}", kind.word)));
  auto uploaded = environment_.Upload(ctx, *data, kind.type);
  if (!uploaded) return Fail(uploaded.error().Wrap(fmt::format("failed to upload {}", kind.word)));

  // The fixed type comes first, then the caller's, then the sniffed one, and last the kind's
  // replacement for unknown bytes. A document given as "application/pdf" keeps that without
  // sniffing, a sticker is image/webp whatever was given, and audio with no type and unknown bytes
  // becomes "audio/ogg; codecs=opus".
  std::string type(mimetype);
  if (!kind.fixed_mimetype.empty()) {
    type = kind.fixed_mimetype;
  } else if (type.empty()) {
    type = SniffMediaType(*data);
    if (type == kOctetStream && !kind.unknown_mimetype.empty()) type = kind.unknown_mimetype;
  }

  // Every media message has the same upload fields under the same names.
  auto fill = [&](auto* media) {
    media->set_url(uploaded->url);
    media->set_directpath(uploaded->direct_path);
    media->set_mediakey(ostrel::ToString(uploaded->media_key));
    media->set_fileencsha256(ostrel::ToString(uploaded->file_enc_sha256));
    media->set_filesha256(ostrel::ToString(uploaded->file_sha256));
    media->set_filelength(uploaded->file_length);
    media->set_mimetype(type);
  };
  e2e::Message message;
  switch (kind.shape) {
    case Shape::kSticker:
      fill(message.mutable_stickermessage());
      break;
    case Shape::kImage:
      fill(message.mutable_imagemessage());
      // An empty caption is left unset, so the field is absent rather than present and empty.
      if (!caption.empty()) message.mutable_imagemessage()->set_caption(std::string(caption));
      // mutable_contextinfo creates the context when called, so it is reached only when there is a
      // mention to put in it.
      if (!mentioned.empty()) {
        auto* info = message.mutable_imagemessage()->mutable_contextinfo();
        for (const std::string& jid : mentioned) info->add_mentionedjid(jid);
      }
      break;
    case Shape::kVideo:
      fill(message.mutable_videomessage());
      if (!caption.empty()) message.mutable_videomessage()->set_caption(std::string(caption));
      break;
    case Shape::kAudio:
      fill(message.mutable_audiomessage());
      // Marks it as an audio file, not as a voice message.
      message.mutable_audiomessage()->set_ptt(false);
      break;
    case Shape::kDocument:
      fill(message.mutable_documentmessage());
      if (!file_name.empty())
        message.mutable_documentmessage()->set_filename(std::string(file_name));
      break;
  }
  return Built(std::move(message));
}

// Sends a stored message's content again, marked as forwarded. Text is tried first and may come
// from any sender; media is tried next and must have been sent by this channel. Mentions and
// quotes of the stored message are not carried over.
Result<BuiltMessage> MessageBuilder::Forward(const Context& ctx,
                                             const SendForwardContent& forward) const {
  TRY_ASSIGN(auto chat, ParseRemoteID(forward.remote_id));
  // Two outcomes are kept apart: a lookup that fails returns its own error from here, while one
  // that finds nothing gives an empty optional and the error below. The chat is looked up without
  // its device suffix.
  TRY_ASSIGN(std::optional<StoredMessage> stored,
             environment_.FindMessage(ctx, StripDeviceSuffix(chat.String()), forward.message_id));
  if (!stored) {
    return Fail(kErrMessageUnknown, "cannot forward message {}: it is not known",
                forward.message_id);
  }
  if (std::optional<std::string> text = StoredText(stored->content)) {
    e2e::Message message;
    auto* ext = message.mutable_extendedtextmessage();
    // Copied here, because the same string is moved into forwarded_text further down.
    ext->set_text(*text);
    MarkForwarded(*ext->mutable_contextinfo());
    BuiltMessage built = Built(std::move(message));
    built.forwarded_text = std::move(*text);
    return built;
  }
  // `sent` is tested before the content is parsed, so received media ends in the same error as a
  // kind of content that cannot be forwarded.
  const std::optional<SentMedia> media = stored->sent ? SentMediaOf(stored->content) : std::nullopt;
  if (!media) {
    return Fail(kErrNotForwardable,
                "cannot forward message {}: only texts and media that this channel sent can be "
                "forwarded",
                forward.message_id);
  }
  // Fetched again as its send fetched it, so every limit and check of a send holds.
  TRY_ASSIGN(BuiltMessage built, Media(ctx, *media->kind, media->address, media->caption,
                                       media->file_name, media->mimetype, kNoMentions));
  // Media knows nothing of forwarding, so the mark is added to the finished message.
  MarkForwarded(*MediaContextInfo(*built.message));
  built.forwarded_text = media->caption;
  return built;
}

// A reaction has to name the author of the message it is put on. For the account's own message
// that is its own address; in a chat with one other person it is the chat itself; in other chats
// the stored message is asked.
Result<BuiltMessage> MessageBuilder::Reaction(const Context& ctx,
                                              const SendReactionContent& reaction) const {
  TRY_ASSIGN(const tamsel::JID chat, ParseRemoteID(reaction.key.remote_id));
  tamsel::OwnAddresses own = environment_.Own();
  // The starting value is already the answer for a message from the other side of a one-to-one
  // chat, so that case needs no branch and no lookup.
  tamsel::JID sender = chat;
  if (reaction.key.from_me && !own.id.IsEmpty()) {
    sender = own.id;
  } else if (!reaction.key.from_me && chat.server != tamsel::kUserServer &&
             chat.server != tamsel::kLidServer) {
    // In a chat of several senders the reacted message's author is the one who wrote it, which
    // only the stored message knows.
    TRY_ASSIGN(std::optional<StoredMessage> stored,
               environment_.FindMessage(ctx, StripDeviceSuffix(chat.String()), reaction.key.id));
    if (!stored) {
      return Fail(kErrMessageUnknown, "cannot react to message {}: it is not known",
                  reaction.key.id);
    }
    // A message can be stored without its sender. The chat's address would name the wrong author
    // here, so the reaction is refused.
    if (stored->sender_remote_id.empty()) {
      return Fail("cannot react to message {}: its sender is not known", reaction.key.id);
    }
    TRY_ASSIGN_PREFIX(sender, ParseOrBuildJID(stored->sender_remote_id),
                      "sender of reacted message");
  }
  return Built(tamsel::BuildReaction(chat, sender, reaction.key.id, reaction.reaction, own,
                                     environment_.Now()));
}

// std::visit needs the same return type from each lambda. Those that return Built's plain
// BuiltMessage therefore spell out Result<BuiltMessage>, while those that only call another method
// take its type. `message_type` matters to SendMediaContent alone.
Result<BuiltMessage> MessageBuilder::Build(const Context& ctx, std::string_view message_type,
                                           const SendContent& content) const {
  return std::visit(
      Overloaded{
          [&](const SendTextContent& c) -> Result<BuiltMessage> {
            e2e::Message message;
            // `conversation` is a bare string with no place for a context, so a text that quotes
            // another message needs the extended form, whose context holds the quoted id.
            if (c.quoted_message_id.empty()) {
              message.set_conversation(c.text);
            } else {
              auto* ext = message.mutable_extendedtextmessage();
              ext->set_text(c.text);
              ext->mutable_contextinfo()->set_stanzaid(c.quoted_message_id);
            }
            return Built(std::move(message));
          },
          [&](const SendImageContent& c) {
            // Of the media contents handled here, this is the only one whose mentions are passed
            // on.
            return Media(ctx, kImage, c.media_url, c.caption, "", "", c.mentioned);
          },
          [&](const SendVideoContent& c) {
            return Media(ctx, kVideo, c.media_url, c.caption, "", "", kNoMentions);
          },
          [&](const SendAudioContent& c) {
            return Media(ctx, kAudio, c.media_url, "", "", "", kNoMentions);
          },
          [&](const SendDocumentContent& c) {
            // The caller's MIME type is passed along here; when it is empty, Media sniffs the
            // bytes instead.
            return Media(ctx, kDocument, c.media_url, "", c.file_name, c.mimetype, kNoMentions);
          },
          [&](const SendStickerContent& c) {
            return Media(ctx, kSticker, c.media_url, "", "", "", kNoMentions);
          },
          [&](const SendMediaContent& c) -> Result<BuiltMessage> {
            // This content does not say which medium it holds, so `message_type` decides. A value
            // other than these three ends in the error below, before anything is downloaded.
            if (message_type == wire::kMessageTypeImage) {
              return Media(ctx, kImage, c.media_url, c.caption, "", "", kNoMentions);
            }
            if (message_type == wire::kMessageTypeVideo) {
              return Media(ctx, kVideo, c.media_url, c.caption, "", "", kNoMentions);
            }
            if (message_type == wire::kMessageTypeDocument) {
              return Media(ctx, kDocument, c.media_url, "", c.file_name, "", kNoMentions);
            }
            return Fail("unsupported media type: {}", message_type);
          },
          [&](const SendLocationContent& c) -> Result<BuiltMessage> {
            e2e::Message message;
            auto* location = message.mutable_locationmessage();
            location->set_degreeslatitude(c.latitude);
            location->set_degreeslongitude(c.longitude);
            if (!c.name.empty()) location->set_name(c.name);
            if (!c.address.empty()) location->set_address(c.address);
            return Built(std::move(message));
          },
          [&](const SendContactContent& c) -> Result<BuiltMessage> {
            // Without this test an empty list would go to the array branch and be sent as "0
            // contacts".
            if (c.contacts.empty()) return Fail("no contacts provided");
            auto fill = [](e2e::ContactMessage* card, const SendContactInfo& contact) {
              card->set_displayname(contact.full_name);
              card->set_vcard(BuildVCardFromInfo(contact.full_name, contact.phone_number,
                                                 contact.organization, contact.email));
            };
            e2e::Message message;
            // One contact goes out as a message of its own. Several share an array message with a
            // counted title: three give "3 contacts".
            if (c.contacts.size() == 1) {
              fill(message.mutable_contactmessage(), c.contacts.front());
            } else {
              auto* array = message.mutable_contactsarraymessage();
              array->set_displayname(fmt::format("{} contacts", c.contacts.size()));
              for (const SendContactInfo& contact : c.contacts)
                fill(array->add_contacts(), contact);
            }
            return Built(std::move(message));
          },
          [&](const SendPollContent& c) -> Result<BuiltMessage> {
            std::vector<std::string> names;
            names.reserve(c.options.size());
            for (const SendPollOption& option : c.options) names.push_back(option.option_name);
            // The range is tested before the cast, so the cast cannot change a value: 2 stays 2,
            // while -5 and anything above 1 << 30 become -1.
            int count = c.selectable_count < 0 || c.selectable_count > 1 << 30
                            ? -1
                            : static_cast<int>(c.selectable_count);
            return Built(tamsel::BuildPollCreation(c.name, names, count));
          },
          [&](const SendListContent& c) -> Result<BuiltMessage> {
            e2e::Message message;
            auto* list = message.mutable_listmessage();
            list->set_title(c.title);
            list->set_description(c.description);
            list->set_buttontext(c.button_text);
            list->set_listtype(1);  // single select
            if (!c.footer_text.empty()) list->set_footertext(c.footer_text);
            // Sections and rows keep the request's order. The pointers that the add_ calls return
            // belong to the message, so nothing is freed here.
            for (const SendListSection& s : c.sections) {
              auto* section = list->add_sections();
              section->set_title(s.title);
              for (const SendListRow& r : s.rows) {
                auto* row = section->add_rows();
                row->set_rowid(r.row_id);
                row->set_title(r.title);
                if (!r.description.empty()) row->set_description(r.description);
              }
            }
            return Built(std::move(message));
          },
          [&](const SendButtonContent& c) -> Result<BuiltMessage> {
            e2e::Message message;
            auto* buttons = message.mutable_buttonsmessage();
            buttons->set_contenttext(c.description);
            buttons->set_headertype(e2e::ButtonsMessage::TEXT);
            if (!c.title.empty()) buttons->set_text(c.title);
            if (!c.footer.empty()) buttons->set_footertext(c.footer);
            for (const SendButtonItem& item : c.buttons) {
              auto* button = buttons->add_buttons();
              button->set_buttonid(item.button_id);
              button->mutable_buttontext()->set_displaytext(item.display_text);
              button->set_type(e2e::ButtonsMessage::Button::RESPONSE);
            }
            return Built(std::move(message));
          },
          [&](const SendReactionContent& c) { return Reaction(ctx, c); },
          [&](const SendStatusContent& c) { return Status(ctx, c); },
          [&](const SendForwardContent& c) { return Forward(ctx, c); },
          [&](const InternalTextContent&) -> Result<BuiltMessage> {
            // The variant has this alternative, so the visitor must accept it, though no message
            // is built from it.
            return Fail("unsupported content type: InternalTextContent");
          },
      },
      content);
}

// `status.content` is the text itself for "TEXT" and the address to download for the other three
// types. The types are compared exactly, so "text" in lower case is refused as unsupported.
Result<BuiltMessage> MessageBuilder::Status(const Context& ctx,
                                            const SendStatusContent& status) const {
  if (status.type == "TEXT") {
    e2e::Message message;
    auto* ext = message.mutable_extendedtextmessage();
    ext->set_text(status.content);
    // An empty colour takes the default here; one of the wrong length gets the same default inside
    // ParseColorToARGB.
    ext->set_backgroundargb(status.background_color.empty()
                                ? kDefaultStatusBackground
                                : ParseColorToARGB(status.background_color));
    ext->set_font(FontFromText(status.font));
    return Built(std::move(message));
  }
  if (status.type == "IMAGE") {
    return Media(ctx, kImage, status.content, status.caption, "", "", kNoMentions);
  }
  if (status.type == "VIDEO") {
    return Media(ctx, kVideo, status.content, status.caption, "", "", kNoMentions);
  }
  if (status.type == "AUDIO") {
    return Media(ctx, kAudio, status.content, "", "", "", kNoMentions);
  }
  return Fail("unsupported status type: {}", status.type);
}

// Expects the phone number without its "+", which is added here: 4915 gives the line
// "TEL;type=CELL;type=VOICE;waid=4915:+4915". Each value goes through AppendVCardValue, so a line
// break inside a name cannot begin a new line of the card.
std::string BuildVCardFromInfo(std::string_view full_name, std::string_view phone_number,
                               std::string_view organization, std::string_view email) {
  // Built in place, in room reserved for the values unescaped, since a name may be large.
  std::string card;
  // The number counts twice because it is written twice. Escapes can make the card longer than
  // this; the string then grows as usual.
  card.reserve(128 + full_name.size() + 2 * phone_number.size() + organization.size() +
               email.size());
  card += "BEGIN:VCARD\nVERSION:3.0\nFN:";
  AppendVCardValue(card, full_name);
  card += "\nTEL;type=CELL;type=VOICE;waid=";
  AppendVCardValue(card, phone_number);
  card += ":+";
  AppendVCardValue(card, phone_number);
  card += "\n";
  // The organization and email lines are left out when empty, while the name and phone lines are
  // written even without a value.
  if (!organization.empty()) {
    card += "ORG:";
    AppendVCardValue(card, organization);
    card += "\n";
  }
  if (!email.empty()) {
    card += "EMAIL:";
    AppendVCardValue(card, email);
    card += "\n";
  }
  card += "END:VCARD";
  return card;
}

// Takes six digits as RGB or eight as ARGB, with or without a leading "#". "#1E90FF" reads as
// 0x1E90FF and gets full opacity, 0xFF1E90FF; "801E90FF" brings its own alpha, 0x80, and is
// returned as read.
std::uint32_t ParseColorToARGB(std::string_view text) {
  if (text.starts_with('#')) text.remove_prefix(1);
  // Measured after the "#" is gone. Eight digits of four bits each are the most that pass, so the
  // value below cannot overflow 32 bits.
  if (text.size() != 6 && text.size() != 8) return kDefaultStatusBackground;
  std::uint32_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    // Each digit moves the earlier ones up by four bits: "1E" gives 1, then 1 * 16 + 14 = 30.
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return text.size() == 6 ? 0xFF000000u | value : value;
}

}  // namespace ostrel::gateway::whatsapp
