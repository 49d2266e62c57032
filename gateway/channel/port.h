#pragma once

// The boundary between the channel context and a messaging platform: a live `Channel` is one
// connection of one linked account, made by a `ChannelFactory` for a channel identifier. The
// context knows platforms only through these two interfaces and the plain records below.
//
// Remote identifiers are platform addresses as text ("user[:device]@server"). Wherever an
// operation takes a chat or contact, a text without "@" is a phone number on the platform's user
// server, taken whole; a text with "@" that does not parse is an error ("invalid JID: ...").
//
// Besides answering its operations, an implementation reports what happens on the account
// (connection confirmed or lost, logout, messages, receipts, presence, synchronisation, pairing
// codes) as domain events through the domain-event repository; the handlers and projectors act
// on those. Its errors are plain errors, never application errors: each caller decides how to
// answer them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "base/sync.h"
#include "base/uuid.h"
#include "contracts/wire/wire.h"

namespace ostrel::gateway {

// The recipient of a send is no valid address of the platform. Send failures wrap it, so that
// callers can tell a bad request from a failed send with Error::Is.
inline constexpr ErrorKind ErrInvalidRemoteID{"invalid remote_id"};

// GetQRChannel of an account that is already linked: connect it instead of pairing.
inline constexpr ErrorKind ErrAlreadyLoggedIn{"already logged in"};

using ConnectionStatus = std::string;
inline constexpr std::string_view ConnectionStatusDisconnected = "DISCONNECTED";
inline constexpr std::string_view ConnectionStatusConnecting = "CONNECTING";
inline constexpr std::string_view ConnectionStatusConnected = "CONNECTED";

// What a factory needs to make a live channel.
struct ChannelConfig {
  // Applied by no implementation; every caller passes it empty.
  std::string proxy_url;
  // The linked account's own address; empty for a channel never linked, which then pairs anew.
  std::string owner_remote_id;
  // The tenant: the owner of the domain events that the live channel raises.
  std::string owner_id;
};

// A receive-only stream filled by one task of the implementation, which alone closes it, exactly
// once. A consumer pops until it is closed, or stops and cancels the context it passed.
template <typename T>
using Stream = std::shared_ptr<Queue<T>>;

struct QRCodeData {
  std::string code;  // the text to render as a pairing QR code
};

struct ContactValidation {
  std::string identifier;  // the query, unchanged
  bool is_on_platform = false;
  std::string platform_id;  // the address found
};

struct ParticipantInfo {
  std::string id;
  std::string name;
  bool is_admin = false;
  bool is_super_admin = false;
};

struct GroupInfo {
  std::string id;
  std::string owner_jid;
  std::string name;
  std::string description;
  std::vector<ParticipantInfo> participants;
};

struct IndividualContactInfo {
  std::string jid;
  std::string first_name;
  std::string full_name;
  std::string push_name;
  std::string business_name;

  // The first non-empty of the push, full and business names, else the first name.
  const std::string& DisplayName() const;
};

struct MemberSnapshot {
  std::string remote_id;
  bool is_admin = false;  // administrator or super administrator
};

struct ContactSnapshot {
  std::string remote_id;
  std::string remote_type;  // "USER" or "GROUP"
  std::string name;
  std::vector<MemberSnapshot> members;  // groups only
};

struct AvatarUpdate {
  std::string remote_id;
  std::string avatar_url;  // empty when there is no picture or the lookup failed
};

// --- What can be sent ------------------------------------------------------------------------
// A media URL is an http(s) URL to fetch, or a "data:" URL to decode.

struct SendTextContent {
  std::string text;
  std::string quoted_message_id;  // platform id of the message replied to; empty for none
  bool link_preview = false;
  std::string title;
  std::string description;
  std::string thumbnail_url;
};

struct SendForwardContent {
  std::string remote_id;   // the chat that holds the message
  std::string message_id;  // its platform id
};

struct SendImageContent {
  std::string media_url;
  std::string caption;
  std::vector<std::string> mentioned;
};

struct SendVideoContent {
  std::string media_url;
  std::string caption;
};

struct SendAudioContent {
  std::string media_url;
};

struct SendDocumentContent {
  std::string media_url;
  std::string file_name;
  std::string mimetype;
};

struct SendStickerContent {
  std::string media_url;
};

// The kind of media is the message type: "IMAGE", "VIDEO" or "DOCUMENT".
struct SendMediaContent {
  std::string media_url;
  std::string caption;
  std::string file_name;
};

struct SendLocationContent {
  double latitude = 0;
  double longitude = 0;
  std::string name;
  std::string address;
};

struct SendContactInfo {
  std::string full_name;
  std::string phone_number;
  std::string organization;
  std::string email;
};

struct SendContactContent {
  std::vector<SendContactInfo> contacts;
};

struct SendPollOption {
  std::string option_name;
};

struct SendPollContent {
  std::string name;
  std::vector<SendPollOption> options;
  int selectable_count = 0;  // passed to the platform unchanged
};

struct SendListRow {
  std::string title;
  std::string description;
  std::string row_id;
};

struct SendListSection {
  std::string title;
  std::vector<SendListRow> rows;
};

struct SendListContent {
  std::string title;
  std::string description;
  std::string button_text;
  std::string footer_text;
  std::vector<SendListSection> sections;
};

struct SendButtonItem {
  std::string button_id;
  std::string display_text;
};

struct SendButtonContent {
  std::string title;
  std::string description;
  std::string footer;
  std::vector<SendButtonItem> buttons;
};

struct SendReactionKey {
  std::string remote_id;
  bool from_me = false;  // the reacted message was sent by the linked account
  std::string id;
};

struct SendReactionContent {
  SendReactionKey key;
  std::string reaction;
};

// Sent to "status@broadcast". `type` is "TEXT", "IMAGE", "VIDEO" or "AUDIO"; `content` the text
// or the media URL.
struct SendStatusContent {
  std::string type;
  std::string content;
  std::string caption;
  std::string background_color;
  std::string font;
};

// Of the internal platform; nothing builds it yet.
struct InternalTextContent {
  std::string text;

  static constexpr auto JsonFields() {
    return json::Fields("InternalTextContent", json::Field("text", &InternalTextContent::text));
  }
};

using SendContent =
    std::variant<SendTextContent, SendForwardContent, SendImageContent, SendVideoContent,
                 SendAudioContent, SendDocumentContent, SendStickerContent, SendMediaContent,
                 SendLocationContent, SendContactContent, SendPollContent, SendListContent,
                 SendButtonContent, SendReactionContent, SendStatusContent>;

struct SendMessageParams {
  std::string to;  // an address or a bare phone number
  wire::MessageType message_type;
  SendContent content;
};

struct SendMessageResult {
  std::string message_id;
  std::int64_t timestamp = 0;  // Unix seconds; 0 when unknown
  json::RawJson persist_content;
};

// One live connection of one channel. Any operation may be called from several threads at once;
// cancelling the context passed abandons the platform call. A live channel is never reused after
// Disconnect: restart and reconnection make a new one.
class Channel {
 public:
  virtual ~Channel() = default;

  virtual Result<void> ArchiveChat(const Context& ctx, const std::string& chat, bool archive) = 0;
  // One result per identifier that the platform answers for.
  virtual Result<std::vector<ContactValidation>> CheckIsOnPlatform(
      const Context& ctx, const std::vector<std::string>& identifiers) = 0;
  // Starts connecting: "CONNECTING" at once, "CONNECTED" when the platform confirms. Success
  // when the connection is already up.
  virtual Result<void> Connect(const Context& ctx) = 0;
  virtual Result<void> DeleteMessage(const Context& ctx, const std::string& chat,
                                     const std::string& message_id) = 0;
  // Ends the connection and every background task; the status becomes "DISCONNECTED".
  virtual Result<void> Disconnect() = 0;
  virtual Result<void> EditMessage(const Context& ctx, const std::string& chat,
                                   const std::string& message_id, const std::string& text) = 0;
  virtual Uuid GetChannelID() const = 0;
  // The linked device's full address, or empty while not linked.
  virtual std::string GetDeviceID() const = 0;
  virtual Result<GroupInfo> GetGroupInfo(const Context& ctx, const std::string& group) = 0;
  virtual Result<std::optional<IndividualContactInfo>> GetIndividualContactInfo(
      const Context& ctx, const std::string& contact) = 0;
  // The linked account's own address without device part, or empty while not linked.
  virtual std::string GetOwnerRemoteID() const = 0;
  virtual Result<std::string> GetProfilePicture(const Context& ctx, const std::string& remote) = 0;
  // Starts pairing a new device and returns at once; fails when the account is already linked.
  // Codes arrive in order (up to 10 unread); the stream closes when pairing ends.
  virtual Result<Stream<QRCodeData>> GetQRChannel(const Context& ctx) = 0;
  virtual Stream<AvatarUpdate> HydrateAvatars(const Context& ctx,
                                              const std::vector<std::string>& remotes) = 0;
  virtual bool IsGroupJID(const std::string& remote) const = 0;
  // Unlinks the device; on success the status becomes "DISCONNECTED".
  virtual Result<void> Logout(const Context& ctx) = 0;
  virtual Result<void> MarkChatRead(const Context& ctx, const std::string& chat, bool read) = 0;
  // With `mute` and an end of 0 or less: muted without end. `until` is Unix milliseconds.
  virtual Result<void> MuteChat(const Context& ctx, const std::string& chat, bool mute,
                                std::int64_t until) = 0;
  virtual Result<void> PinChat(const Context& ctx, const std::string& chat, bool pin) = 0;
  virtual std::string ResolvePhoneJID(const std::string& remote) const = 0;
  virtual Result<void> SendChatPresence(const Context& ctx, const std::string& chat,
                                        const wire::ChatPresenceType& state) = 0;
  // Records the sent message as "channel.message_sent" itself. An unparsable recipient fails with
  // an error that is ErrInvalidRemoteID.
  virtual Result<SendMessageResult> SendMessage(const Context& ctx,
                                                const SendMessageParams& params) = 0;
  virtual Result<void> SetPresence(const Context& ctx, const wire::PresenceType& presence) = 0;
  virtual ConnectionStatus Status() const = 0;
  virtual Stream<ContactSnapshot> StreamContactSnapshot(const Context& ctx) = 0;
};

using ChannelPtr = std::shared_ptr<Channel>;

class ChannelFactory {
 public:
  virtual ~ChannelFactory() = default;
  // A new live channel, "DISCONNECTED". With an owner remote id it resumes that account's stored
  // device, else it prepares a new one to pair. Only the registry calls it.
  virtual Result<ChannelPtr> Create(const Uuid& channel_id, const ChannelConfig& config) = 0;
  // Called once at shutdown, after every live channel is disconnected.
  virtual Result<void> Close() { return {}; }
};

}  // namespace ostrel::gateway
