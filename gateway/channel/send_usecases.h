#pragma once

// The sixteen sends, one shape written once: each input record says how it is checked, what it
// sends and how a failure reads; `SendHandler` does the rest.
//
//   1. the input's own count guard and the check of its media address ("INVALID_MEDIA_URL"),
//      before anything is read;
//   2. the stored channel must exist (and belong to the requester, when it names itself), be
//      stored as "CONNECTED" and be live in the registry;
//   3. the input's check that needs the channel (the coordinates of a location);
//   4. SendMessage; media beyond the fetch limit answer "MEDIA_TOO_LARGE", a message no frame
//      of the connection can carry "MESSAGE_TOO_LONG", an unparsable recipient
//      "INVALID_REMOTE_ID", any other failure "MESSAGE_SEND_FAILED" with the input's text (the
//      generic media send answers as the route of its kind of media does);
//   5. a platform timestamp of 0 becomes the current time.
//
// The live channel records the sent message itself; nothing is stored here. An input's Content()
// moves out whatever may be large (texts, media addresses), and is called last.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "gateway/channel/channel_repository.h"
#include "gateway/channel/media_address.h"
#include "gateway/channel/registry.h"
#include "gateway/channel/request_fields.h"

namespace ostrel::gateway {

inline constexpr std::string_view kStatusBroadcast = "status@broadcast";

// What the WhatsApp channel fetches (gateway/whatsapp/media_fetch.h), for the API's readers.
inline constexpr std::string_view kMediaAddressRules =
    "An http or https URL (redirects only to http or https) or a data URL. The media may be at "
    "most 100 MiB (else MEDIA_TOO_LARGE) and must arrive within two minutes.";

// What a sent message is known by: the answer of every send and the forward, which the API
// document names after each route (SendTextOutput, ForwardMessageOutput...).
struct SendOutput {
  std::string message_id;
  std::int64_t timestamp = 0;  // Unix seconds

  static constexpr auto JsonFields() {
    return json::Fields("SendMessageOutput", json::Field("messageId", &SendOutput::message_id),
                        json::Field("timestamp", &SendOutput::timestamp));
  }
};

// The answer of the reaction, chat presence, edit and delete routes, named after each route.
struct SuccessOutput {
  bool success = true;

  static constexpr auto JsonFields() {
    return json::Fields("SuccessOutput", json::Field("success", &SuccessOutput::success));
  }
};

// The stored channel and its live connection.
struct ConnectedChannel {
  entities::Channel channel;
  ChannelPtr live;
};

// Step 2 above: "INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_CONNECTED" "channel is not connected"
// (by the stored status), or "channel not available" (stored as connected but not live).
Result<ConnectedChannel> ResolveStoredConnected(const Context& ctx, ChannelRepository& repo,
                                                const ChannelRegistry& registry,
                                                const std::string& channel_id,
                                                std::string_view requester);

// How one kind of send reads.
struct SendSpec {
  std::string_view name;          // Name() of the use case
  std::string_view message_type;  // empty: the input's own (the generic media send)
  std::string_view failure;       // the message of MESSAGE_SEND_FAILED; else the input's Failure()
};

// --- Element records ---------------------------------------------------------------------------

struct ContactInfo {
  std::string full_name;
  std::string phone_number;
  std::string organization;
  std::string email;

  static constexpr auto JsonFields() {
    return json::Fields(
        "ContactInfo",
        json::Field("fullName", &ContactInfo::full_name)
            .Name("FullName")
            .Rules("required")
            .Example("Ana Souza"),
        json::Field("phoneNumber", &ContactInfo::phone_number)
            .Name("PhoneNumber")
            .Rules("required")
            .Example("+4915550001"),
        json::Field("organization", &ContactInfo::organization)
            .Name("Organization")
            .Rules("omitempty"),
        json::Field("email", &ContactInfo::email).Name("Email").Rules("omitempty,email"));
  }
};

struct PollOption {
  std::string option_name;

  static constexpr auto JsonFields() {
    return json::Fields(
        "PollOption",
        json::Field("optionName", &PollOption::option_name).Name("OptionName").Rules("required"));
  }
};

struct ListRow {
  std::string title;
  std::string description;
  std::string row_id;

  static constexpr auto JsonFields() {
    return json::Fields(
        "ListRow", json::Field("title", &ListRow::title).Name("Title").Rules("required"),
        json::Field("description", &ListRow::description).Name("Description").Rules("omitempty"),
        json::Field("rowId", &ListRow::row_id).Name("RowID").Rules("required"));
  }
};

struct ListSection {
  std::string title;
  RequestList<ListRow> rows;

  static constexpr auto JsonFields() {
    return json::Fields(
        "ListSection", json::Field("title", &ListSection::title).Name("Title").Rules("required"),
        json::Field("rows", &ListSection::rows).Name("Rows").Rules("required,dive"));
  }
};

struct ButtonItem {
  std::string button_id;
  std::string display_text;

  static constexpr auto JsonFields() {
    return json::Fields(
        "ButtonItem",
        json::Field("buttonId", &ButtonItem::button_id).Name("ButtonID").Rules("required"),
        json::Field("displayText", &ButtonItem::display_text)
            .Name("DisplayText")
            .Rules("required"));
  }
};

// --- Inputs, one per send ----------------------------------------------------------------------

struct SendTextInput {
  static constexpr SendSpec kSend{"send_text", "TEXT", "failed to send text message"};
  std::string channel_id, remote_id, owner_id;
  std::string text;
  std::string quoted_message_id;

  SendContent Content() && {
    return SendTextContent{std::move(text), std::move(quoted_message_id)};
  }
  static constexpr auto JsonFields() {
    return json::Fields("SendTextRequest", ChannelIdField<SendTextInput>(),
                        RemoteIdField<SendTextInput>(),
                        json::Field("text", &SendTextInput::text)
                            .Name("Text")
                            .Rules("required,min=1")
                            .Example("Hello from Ostrel"),
                        json::Field("quotedMessageId", &SendTextInput::quoted_message_id)
                            .Name("QuotedMessageID")
                            .Rules(kQuotedMessageIdRules),
                        RequesterField<SendTextInput>());
  }
};

struct SendImageInput {
  static constexpr SendSpec kSend{"send_image", "IMAGE", "failed to send image message"};
  std::string channel_id, remote_id, owner_id;
  std::string media_url;
  std::string caption;
  std::vector<std::string> mentioned;

  SendContent Content() && {
    return SendImageContent{std::move(media_url), std::move(caption), std::move(mentioned)};
  }
  std::optional<std::string_view> MediaAddress() const { return media_url; }
  static constexpr auto JsonFields() {
    return json::Fields(
        "SendImageRequest", ChannelIdField<SendImageInput>(), RemoteIdField<SendImageInput>(),
        json::Field("mediaUrl", &SendImageInput::media_url)
            .Name("MediaURL")
            .Rules("required,url")
            .Describe(kMediaAddressRules),
        json::Field("caption", &SendImageInput::caption)
            .Name("Caption")
            .Rules("omitempty,max=1024"),
        json::Field("mentioned", &SendImageInput::mentioned).Name("Mentioned").Rules("omitempty"),
        RequesterField<SendImageInput>());
  }
};

struct SendVideoInput {
  static constexpr SendSpec kSend{"send_video", "VIDEO", "failed to send video message"};
  std::string channel_id, remote_id, owner_id;
  std::string media_url;
  std::string caption;

  SendContent Content() && { return SendVideoContent{std::move(media_url), std::move(caption)}; }
  std::optional<std::string_view> MediaAddress() const { return media_url; }
  static constexpr auto JsonFields() {
    return json::Fields("SendVideoRequest", ChannelIdField<SendVideoInput>(),
                        RemoteIdField<SendVideoInput>(),
                        json::Field("mediaUrl", &SendVideoInput::media_url)
                            .Name("MediaURL")
                            .Rules("required,url")
                            .Describe(kMediaAddressRules),
                        json::Field("caption", &SendVideoInput::caption)
                            .Name("Caption")
                            .Rules("omitempty,max=1024"),
                        RequesterField<SendVideoInput>());
  }
};

struct SendFileInput {
  static constexpr SendSpec kSend{"send_file", "DOCUMENT", "failed to send file message"};
  std::string channel_id, remote_id, owner_id;
  std::string media_url;
  std::string file_name;
  std::string mime_type;

  SendContent Content() && {
    return SendDocumentContent{std::move(media_url), std::move(file_name), std::move(mime_type)};
  }
  std::optional<std::string_view> MediaAddress() const { return media_url; }
  static constexpr auto JsonFields() {
    return json::Fields("SendFileRequest", ChannelIdField<SendFileInput>(),
                        RemoteIdField<SendFileInput>(),
                        json::Field("mediaUrl", &SendFileInput::media_url)
                            .Name("MediaURL")
                            .Rules("required,url")
                            .Describe(kMediaAddressRules),
                        json::Field("fileName", &SendFileInput::file_name)
                            .Name("FileName")
                            .Rules("omitempty,max=255"),
                        json::Field("mimeType", &SendFileInput::mime_type)
                            .Name("MimeType")
                            .Rules("omitempty,max=127"),
                        RequesterField<SendFileInput>());
  }
};

struct SendAudioInput {
  static constexpr SendSpec kSend{"send_audio", "AUDIO", "failed to send audio message"};
  std::string channel_id, remote_id, owner_id;
  std::string audio_url;

  SendContent Content() && { return SendAudioContent{std::move(audio_url)}; }
  std::optional<std::string_view> MediaAddress() const { return audio_url; }
  static constexpr auto JsonFields() {
    return json::Fields("SendAudioRequest", ChannelIdField<SendAudioInput>(),
                        RemoteIdField<SendAudioInput>(),
                        json::Field("audioUrl", &SendAudioInput::audio_url)
                            .Name("AudioURL")
                            .Rules("required,url")
                            .Describe(kMediaAddressRules),
                        RequesterField<SendAudioInput>());
  }
};

struct SendStickerInput {
  static constexpr SendSpec kSend{"send_sticker", "STICKER", "failed to send sticker message"};
  std::string channel_id, remote_id, owner_id;
  std::string sticker_url;

  SendContent Content() && { return SendStickerContent{std::move(sticker_url)}; }
  std::optional<std::string_view> MediaAddress() const { return sticker_url; }
  static constexpr auto JsonFields() {
    return json::Fields("SendStickerRequest", ChannelIdField<SendStickerInput>(),
                        RemoteIdField<SendStickerInput>(),
                        json::Field("stickerUrl", &SendStickerInput::sticker_url)
                            .Name("StickerURL")
                            .Rules("required,url")
                            .Describe(kMediaAddressRules),
                        RequesterField<SendStickerInput>());
  }
};

struct SendLinkInput {
  static constexpr SendSpec kSend{"send_link", "TEXT", "failed to send link message"};
  std::string channel_id, remote_id, owner_id;
  std::string url;
  std::string title;
  std::string description;
  std::string thumbnail_url;

  SendContent Content() && {
    return SendTextContent{.text = std::move(url),
                           .link_preview = true,
                           .title = std::move(title),
                           .description = std::move(description),
                           .thumbnail_url = std::move(thumbnail_url)};
  }
  static constexpr auto JsonFields() {
    return json::Fields(
        "SendLinkRequest", ChannelIdField<SendLinkInput>(), RemoteIdField<SendLinkInput>(),
        json::Field("url", &SendLinkInput::url).Name("URL").Rules("required,url"),
        json::Field("title", &SendLinkInput::title).Name("Title").Rules("omitempty,max=255"),
        json::Field("description", &SendLinkInput::description)
            .Name("Description")
            .Rules("omitempty,max=1024"),
        json::Field("thumbnailUrl", &SendLinkInput::thumbnail_url)
            .Name("ThumbnailURL")
            .Rules("omitempty,url"),
        RequesterField<SendLinkInput>());
  }
};

struct SendLocationInput {
  static constexpr SendSpec kSend{"send_location", "LOCATION", "failed to send location message"};
  std::string channel_id, remote_id, owner_id;
  double latitude = 0;
  double longitude = 0;
  std::string name;
  std::string address;

  // After the channel is resolved: a channel that is not connected is answered first.
  Result<void> CheckWithChannel() const;
  SendContent Content() const { return SendLocationContent{latitude, longitude, name, address}; }
  static constexpr auto JsonFields() {
    return json::Fields(
        "SendLocationRequest", ChannelIdField<SendLocationInput>(),
        RemoteIdField<SendLocationInput>(),
        json::Field("latitude", &SendLocationInput::latitude).Name("Latitude"),
        json::Field("longitude", &SendLocationInput::longitude).Name("Longitude"),
        json::Field("name", &SendLocationInput::name).Name("Name").Rules("omitempty,max=255"),
        json::Field("address", &SendLocationInput::address)
            .Name("Address")
            .Rules("omitempty,max=500"),
        RequesterField<SendLocationInput>());
  }
};

struct SendContactInput {
  static constexpr SendSpec kSend{"send_contact", "CONTACT", "failed to send contact message"};
  std::string channel_id, remote_id, owner_id;
  RequestList<ContactInfo> contacts;

  Result<void> CheckCounts() const;
  SendContent Content() &&;
  static constexpr auto JsonFields() {
    return json::Fields("SendContactRequest", ChannelIdField<SendContactInput>(),
                        RemoteIdField<SendContactInput>(),
                        json::Field("contacts", &SendContactInput::contacts)
                            .Name("Contacts")
                            .Rules("required,min=1,dive"),
                        RequesterField<SendContactInput>());
  }
};

struct SendReactionInput {
  static constexpr SendSpec kSend{"send_reaction", "REACTION", "failed to send reaction message"};
  using Output = SuccessOutput;
  std::string channel_id, remote_id, owner_id;
  std::string message_id;
  bool from_me = false;
  std::string reaction;

  SendContent Content() && {
    return SendReactionContent{{remote_id, from_me, message_id}, std::move(reaction)};
  }
  static constexpr auto JsonFields() {
    return json::Fields("SendReactionRequest", ChannelIdField<SendReactionInput>(),
                        RemoteIdField<SendReactionInput>(), MessageIdField<SendReactionInput>(),
                        json::Field("fromMe", &SendReactionInput::from_me).Name("FromMe"),
                        json::Field("reaction", &SendReactionInput::reaction)
                            .Name("Reaction")
                            .Rules("required")
                            .Example("\xF0\x9F\x91\x8D"),
                        RequesterField<SendReactionInput>());
  }
};

struct SendPollInput {
  static constexpr SendSpec kSend{"send_poll", "POLL", "failed to send poll message"};
  std::string channel_id, remote_id, owner_id;
  std::string poll_name;
  RequestList<PollOption> options;
  std::int64_t selectable_count = 0;

  Result<void> CheckCounts() const;
  SendContent Content() const;
  static constexpr auto JsonFields() {
    return json::Fields("SendPollRequest", ChannelIdField<SendPollInput>(),
                        RemoteIdField<SendPollInput>(),
                        json::Field("pollName", &SendPollInput::poll_name)
                            .Name("PollName")
                            .Rules("required,max=255")
                            .Example("Lunch on Friday?"),
                        json::Field("options", &SendPollInput::options)
                            .Name("Options")
                            .Rules("required,min=2,max=12,dive"),
                        json::Field("selectableCount", &SendPollInput::selectable_count)
                            .Name("SelectableCount")
                            .Rules("omitempty,min=0"),
                        RequesterField<SendPollInput>());
  }
};

struct SendListInput {
  static constexpr SendSpec kSend{"send_list", "LIST", "failed to send list message"};
  std::string channel_id, remote_id, owner_id;
  std::string title;
  std::string description;
  std::string button_text;
  std::string footer_text;
  RequestList<ListSection> sections;

  Result<void> CheckCounts() const;
  SendContent Content() const;
  static constexpr auto JsonFields() {
    return json::Fields(
        "SendListRequest", ChannelIdField<SendListInput>(), RemoteIdField<SendListInput>(),
        json::Field("title", &SendListInput::title).Name("Title").Rules("required,max=255"),
        json::Field("description", &SendListInput::description)
            .Name("Description")
            .Rules("required,max=1024"),
        json::Field("buttonText", &SendListInput::button_text)
            .Name("ButtonText")
            .Rules("required,max=20"),
        json::Field("footerText", &SendListInput::footer_text)
            .Name("FooterText")
            .Rules("omitempty,max=60"),
        json::Field("sections", &SendListInput::sections)
            .Name("Sections")
            .Rules("required,min=1,dive"),
        RequesterField<SendListInput>());
  }
};

struct SendButtonInput {
  static constexpr SendSpec kSend{"send_button", "BUTTON", "failed to send button message"};
  std::string channel_id, remote_id, owner_id;
  std::string title;
  std::string description;
  std::string footer;
  RequestList<ButtonItem> buttons;

  Result<void> CheckCounts() const;
  SendContent Content() const;
  static constexpr auto JsonFields() {
    return json::Fields(
        "SendButtonRequest", ChannelIdField<SendButtonInput>(), RemoteIdField<SendButtonInput>(),
        json::Field("title", &SendButtonInput::title).Name("Title").Rules("required,max=255"),
        json::Field("description", &SendButtonInput::description)
            .Name("Description")
            .Rules("required,max=1024"),
        json::Field("footer", &SendButtonInput::footer).Name("Footer").Rules("omitempty,max=60"),
        json::Field("buttons", &SendButtonInput::buttons)
            .Name("Buttons")
            .Rules("required,min=1,max=3,dive"),
        RequesterField<SendButtonInput>());
  }
};

// No recipient: a status goes to "status@broadcast".
struct SendStatusInput {
  static constexpr SendSpec kSend{"send_status", "STATUS", "failed to send status message"};
  std::string channel_id, owner_id;
  std::string status_type;
  std::string content;
  std::string caption;
  std::string background_color;
  std::string font;

  std::string To() const { return std::string(kStatusBroadcast); }
  SendContent Content() && {
    return SendStatusContent{status_type, std::move(content), std::move(caption),
                             std::move(background_color), std::move(font)};
  }
  // The content of an image, video or audio status is the address of its media.
  std::optional<std::string_view> MediaAddress() const {
    if (status_type == "TEXT") return std::nullopt;
    return content;
  }
  static constexpr auto JsonFields() {
    return json::Fields("SendStatusRequest", ChannelIdField<SendStatusInput>(),
                        json::Field("statusType", &SendStatusInput::status_type)
                            .Name("StatusType")
                            .Rules("required,oneof=TEXT IMAGE VIDEO AUDIO"),
                        json::Field("content", &SendStatusInput::content)
                            .Name("Content")
                            .Rules("required")
                            .Example("Hello from Ostrel"),
                        json::Field("caption", &SendStatusInput::caption)
                            .Name("Caption")
                            .Rules("omitempty,max=1024"),
                        json::Field("backgroundColor", &SendStatusInput::background_color)
                            .Name("BackgroundColor")
                            .Rules("omitempty"),
                        json::Field("font", &SendStatusInput::font).Name("Font").Rules("omitempty"),
                        RequesterField<SendStatusInput>());
  }
};

// The kind of media is the request's, and a failed send reads as it does on that kind's own route.
struct SendMediaInput {
  static constexpr SendSpec kSend{"send_media", "", ""};
  std::string channel_id, remote_id, owner_id;
  std::string media_type;
  std::string media_url;
  std::string caption;
  std::string file_name;

  std::string MessageType() const { return media_type; }
  std::string_view Failure() const {
    if (media_type == "VIDEO") return SendVideoInput::kSend.failure;
    if (media_type == "DOCUMENT") return SendFileInput::kSend.failure;
    return SendImageInput::kSend.failure;
  }
  SendContent Content() && {
    return SendMediaContent{std::move(media_url), std::move(caption), std::move(file_name)};
  }
  std::optional<std::string_view> MediaAddress() const { return media_url; }
  static constexpr auto JsonFields() {
    return json::Fields("SendMediaRequest", ChannelIdField<SendMediaInput>(),
                        RemoteIdField<SendMediaInput>(),
                        json::Field("mediaType", &SendMediaInput::media_type)
                            .Name("MediaType")
                            .Rules("required,oneof=IMAGE VIDEO DOCUMENT"),
                        json::Field("mediaUrl", &SendMediaInput::media_url)
                            .Name("MediaURL")
                            .Rules("required,url")
                            .Describe(kMediaAddressRules),
                        json::Field("caption", &SendMediaInput::caption)
                            .Name("Caption")
                            .Rules("omitempty,max=1024"),
                        json::Field("fileName", &SendMediaInput::file_name)
                            .Name("FileName")
                            .Rules("omitempty,max=255"),
                        RequesterField<SendMediaInput>());
  }
};

struct ForwardMessageInput {
  static constexpr SendSpec kSend{"forward_message", "TEXT", "failed to forward message"};
  std::string channel_id, remote_id, owner_id;
  std::string source_remote_id;
  std::string message_id;

  SendContent Content() const { return SendForwardContent{source_remote_id, message_id}; }
  static constexpr auto JsonFields() {
    return json::Fields("ForwardMessageRequest", ChannelIdField<ForwardMessageInput>(),
                        RemoteIdField<ForwardMessageInput>(),
                        json::Field("sourceRemoteId", &ForwardMessageInput::source_remote_id)
                            .Name("SourceRemoteID")
                            .Rules(kRemoteIdRules)
                            .Example("4915550002@s.whatsapp.net"),
                        MessageIdField<ForwardMessageInput>(),
                        RequesterField<ForwardMessageInput>());
  }
};

// --- The one use case ------------------------------------------------------------------------

namespace sending {

template <typename Input>
struct OutputOf {
  using type = SendOutput;
};
template <typename Input>
  requires requires { typename Input::Output; }
struct OutputOf<Input> {
  using type = typename Input::Output;
};

// Steps 4 and 5 above, for every kind of input.
Result<SendOutput> Send(const Context& ctx, Channel& live, const SendSpec& spec, std::string to,
                        std::string message_type, SendContent content);

}  // namespace sending

template <typename Input>
class SendHandler {
 public:
  using Output = typename sending::OutputOf<Input>::type;

  SendHandler(ChannelRepository& integration_repo, ChannelRegistry& registry)
      : integration_repo_(integration_repo), registry_(registry) {}

  std::string_view Name() const { return Input::kSend.name; }

  // Takes the input by value: its content moves on to the channel, so that a large text or media
  // address is not copied on its way.
  Result<Output> Execute(const Context& ctx, Input input) const {
    if constexpr (requires { input.CheckCounts(); }) TRY(input.CheckCounts());
    if constexpr (requires { input.MediaAddress(); }) {
      if (const std::optional<std::string_view> address = input.MediaAddress()) {
        TRY(CheckMediaAddress(*address));
      }
    }
    TRY_ASSIGN(const ConnectedChannel resolved,
               ResolveStoredConnected(ctx, integration_repo_, registry_, input.channel_id,
                                      input.owner_id));
    if constexpr (requires { input.CheckWithChannel(); }) TRY(input.CheckWithChannel());
    std::string to;
    if constexpr (requires { input.To(); }) {
      to = input.To();
    } else {
      to = input.remote_id;
    }
    std::string message_type(Input::kSend.message_type);
    if constexpr (requires { input.MessageType(); }) message_type = input.MessageType();
    SendSpec spec = Input::kSend;
    if constexpr (requires { input.Failure(); }) spec.failure = input.Failure();
    TRY_ASSIGN(SendOutput sent, sending::Send(ctx, *resolved.live, spec, std::move(to),
                                              std::move(message_type), std::move(input).Content()));
    if constexpr (std::is_same_v<Output, SendOutput>) {
      return sent;
    } else {
      return Output{};
    }
  }

 private:
  ChannelRepository& integration_repo_;
  ChannelRegistry& registry_;
};

using SendTextHandler = SendHandler<SendTextInput>;
using SendImageHandler = SendHandler<SendImageInput>;
using SendVideoHandler = SendHandler<SendVideoInput>;
using SendFileHandler = SendHandler<SendFileInput>;
using SendAudioHandler = SendHandler<SendAudioInput>;
using SendStickerHandler = SendHandler<SendStickerInput>;
using SendLinkHandler = SendHandler<SendLinkInput>;
using SendLocationHandler = SendHandler<SendLocationInput>;
using SendContactHandler = SendHandler<SendContactInput>;
using SendReactionHandler = SendHandler<SendReactionInput>;
using SendPollHandler = SendHandler<SendPollInput>;
using SendListHandler = SendHandler<SendListInput>;
using SendButtonHandler = SendHandler<SendButtonInput>;
using SendStatusHandler = SendHandler<SendStatusInput>;
using SendMediaHandler = SendHandler<SendMediaInput>;
using ForwardMessageHandler = SendHandler<ForwardMessageInput>;

}  // namespace ostrel::gateway
