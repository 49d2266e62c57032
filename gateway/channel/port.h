#pragma once

// The gateway port: the boundary between the channel context and a messaging platform. A
// `ChannelFactory` makes a live `Channel` (one connection of one linked account) for a channel;
// the channel context knows platforms only through these two interfaces and the records below.
//
// Remote identifiers are platform addresses in text form ("user[:device]@server"). Wherever an
// operation takes a chat or contact, a text without "@" is a phone number on the platform's user
// server, taken as it stands; a text with "@" that does not parse is an error ("invalid JID: ...").
//
// Beside its operations, an implementation reports what happens on the account (connection,
// logout, messages, receipts, presence, synchronisation, pairing codes) as domain events through
// the domain-event repository. Its errors are plain errors, never application errors: each caller
// decides how to answer them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "base/sync.h"
#include "base/uuid.h"

namespace ostrel::gateway {

// What SendMessage fails with, wrapped, when the recipient is no valid address; callers match it
// with Error::Is.
inline constexpr ErrorKind kErrInvalidRemoteId{"invalid remote_id"};

// What SendMessage and EditMessage fail with, wrapped, when the message is more than the platform
// carries to the chat's devices; callers match it with Error::Is.
inline constexpr ErrorKind kErrTooLargeToSend{"too large to send"};

// What SendMessage, EditMessage and DeleteMessage fail with, wrapped, when the link cannot carry
// the message now (it is down, or the service has stopped answering it): nothing was sent, and
// nothing is sent later. Connect, GetQRChannel and Logout fail with it when the service cannot be
// reached: nothing has changed. Callers match it with Error::Is.
inline constexpr ErrorKind kErrNotConnectedNow{"not connected"};

// What SendMessage fails with, wrapped, when a media address cannot be fetched as given: it does
// not parse, or a redirect leads to a scheme other than http or https. Callers match it with
// Error::Is: the address is the caller's to change.
inline constexpr ErrorKind kErrInvalidMediaAddress{"invalid media address"};

// What SendMessage fails with, wrapped, for a forward of a message that the channel cannot send
// again: one it has no record of (kErrMessageUnknown), or one whose content it does not hold
// (kErrNotForwardable), such as media that a contact sent. Callers match them with Error::Is.
inline constexpr ErrorKind kErrMessageUnknown{"message not known"};
inline constexpr ErrorKind kErrNotForwardable{"cannot be forwarded"};

// What SetPresence fails with, wrapped, for a presence that the platform does not take as the
// account's own; nothing is sent. Callers match it with Error::Is.
inline constexpr ErrorKind kErrPresenceNotTaken{"presence not taken"};

// What GetQRChannel fails with, wrapped, when the account is already linked: the caller then
// connects instead of pairing. Any other failure of GetQRChannel is a failure.
inline constexpr ErrorKind kErrAlreadyLoggedIn{"already logged in"};

enum class ConnectionStatus { kDisconnected, kConnecting, kConnected };

// "DISCONNECTED", "CONNECTING" or "CONNECTED".
std::string_view ToString(ConnectionStatus status);

struct ChannelConfig {
  std::string proxy_url;        // passed empty by every caller, and applied by no implementation
  std::string owner_remote_id;  // the linked account's own address; empty for one never linked
  std::string owner_id;         // the owner of the events that the live channel raises
  // The device the channel is stored with, full address with device number: the live channel
  // resumes exactly that one, or pairs a new one when it is empty or gone. Unset for a channel
  // stored before devices were recorded: it then takes a device of its account that no other
  // live channel runs on and no other channel records.
  std::optional<std::string> device_id;
};

struct QRCodeData {
  std::string code;  // the text to render as a pairing QR code
};

struct ContactValidation {
  std::string identifier;  // the query, unchanged
  bool is_on_platform = false;
  std::string platform_id;  // the address found
};

struct ParticipantInfo {
  std::string id;    // in phone-number form where the platform knows it
  std::string name;  // may be empty
  bool is_admin = false;
  bool is_super_admin = false;
};

struct GroupInfo {
  std::string id;
  std::string owner_jid;  // the group's creator
  std::string name;
  std::string description;  // the group's topic
  std::vector<ParticipantInfo> participants;
};

struct IndividualContactInfo {
  std::string jid;
  std::string first_name;
  std::string full_name;
  std::string push_name;
  std::string business_name;

  // The first that is not empty of the push name, the full name and the business name; else the
  // first name, which may be empty too.
  std::string DisplayName() const;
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

// --- What SendMessage sends: exactly one of these. A media URL is an HTTP or HTTPS URL to fetch,
// or a data URL ("data:...") to decode.

struct SendTextContent {
  std::string text;
  std::string quoted_message_id;  // the platform id of the message replied to; empty for none
  bool link_preview = false;
  std::string title;
  std::string description;
  std::string thumbnail_url;
};

struct SendForwardContent {
  std::string remote_id;  // the chat of the forwarded message
  std::string message_id;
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

// Sent as "IMAGE", "VIDEO" or "DOCUMENT", as the message type says.
struct SendMediaContent {
  std::string media_url;
  std::string caption;
  std::string file_name;
};

struct SendLocationContent {
  double latitude = 0;  // degrees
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
  std::int64_t selectable_count = 0;  // passed to the platform unchanged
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
  std::string remote_id;  // the chat
  bool from_me = false;   // the reacted message was sent by the linked account
  std::string id;         // its platform id
};

struct SendReactionContent {
  SendReactionKey key;
  std::string reaction;
};

// Sent as "STATUS" to "status@broadcast".
struct SendStatusContent {
  std::string type;     // "TEXT", "IMAGE", "VIDEO" or "AUDIO"
  std::string content;  // the text, or the media URL
  std::string caption;
  std::string background_color;
  std::string font;
};

// Declared for the internal platform; nothing builds or reads it.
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
                 SendButtonContent, SendReactionContent, SendStatusContent, InternalTextContent>;

struct SendMessageParams {
  std::string to;            // the recipient chat: an address or a bare phone number
  std::string message_type;  // a MessageType; it picks the kind of media for SendMediaContent only
  SendContent content;
};

struct SendMessageResult {
  std::string message_id;      // the platform's
  std::int64_t timestamp = 0;  // the platform's send time in Unix seconds; 0 when unknown
};

// A stream that one task of the implementation fills and closes, exactly once, when it has
// nothing more to send; the consumer reads until Pop fails with kErrQueueClosed, or cancels the
// context it passed and stops reading.
template <typename T>
using Stream = std::shared_ptr<Queue<T>>;

// One live connection of one channel. Every operation may be called from several threads at once.
// Every operation that takes a context abandons the platform call when it ends.
class Channel {
 public:
  virtual ~Channel() = default;

  // Archives (true) or unarchives the chat on the account, for its other devices too.
  virtual Result<void> ArchiveChat(const Context& ctx, std::string_view chat, bool archive) = 0;
  // One result per identifier that the platform answers for, the query echoed.
  virtual Result<std::vector<ContactValidation>> CheckIsOnPlatform(
      const Context& ctx, const std::vector<std::string>& identifiers) = 0;
  // Starts connecting: "CONNECTING" at once, "CONNECTED" when the platform confirms. Success when
  // the connection is under way or already up, and when the network failed it: the platform then
  // keeps trying by itself until it links. Any other failure sets "DISCONNECTED" and, for a
  // linked account, reads "failed to connect: <cause>". The attempt gives up when `ctx` ends;
  // a connection once made does not end with it.
  virtual Result<void> Connect(const Context& ctx) = 0;
  // Deletes the message for everyone in the chat.
  virtual Result<void> DeleteMessage(const Context& ctx, std::string_view chat,
                                     std::string_view message_id) = 0;
  // Ends the connection and every background activity; "DISCONNECTED". The live channel is not
  // used again afterwards.
  virtual Result<void> Disconnect() = 0;
  // Replaces the text of a message that the account sent.
  virtual Result<void> EditMessage(const Context& ctx, std::string_view chat,
                                   std::string_view message_id, std::string_view text) = 0;
  virtual Uuid GetChannelID() const = 0;
  // The linked device's full address, device part included; empty when not linked.
  virtual std::string GetDeviceID() const = 0;
  virtual Result<GroupInfo> GetGroupInfo(const Context& ctx, std::string_view group) = 0;
  // Nothing, and no error, when the account has no record of the contact.
  virtual Result<std::optional<IndividualContactInfo>> GetIndividualContactInfo(
      const Context& ctx, std::string_view contact) = 0;
  // The linked account's own address without device part; empty when not linked.
  virtual std::string GetOwnerRemoteID() const = 0;
  // Empty, and no error, when there is no picture or the lookup fails; an error only for an
  // identifier that is no address.
  virtual Result<std::string> GetProfilePicture(const Context& ctx, std::string_view remote) = 0;
  // Starts pairing a new device, or joins the pairing under way, and returns the stream of its
  // codes at once (room for 10 unread), from the latest one shown on; the pairing runs under its
  // own deadline, past the caller's context. Fails when the account is already linked.
  virtual Result<Stream<QRCodeData>> GetQRChannel(const Context& ctx) = 0;
  // One update per identifier, in order, paced; closed after the last or when `ctx` ends.
  virtual Stream<AvatarUpdate> HydrateAvatars(const Context& ctx,
                                              const std::vector<std::string>& remotes) = 0;
  virtual bool IsGroupJID(std::string_view remote) const = 0;
  // Unlinks the device; on success "DISCONNECTED". A failure leaves the status as it was.
  virtual Result<void> Logout(const Context& ctx) = 0;
  virtual Result<void> MarkChatRead(const Context& ctx, std::string_view chat, bool read) = 0;
  // Muting with an end of 0 or less mutes without end; unmuting ignores the end.
  virtual Result<void> MuteChat(const Context& ctx, std::string_view chat, bool mute,
                                std::int64_t until_unix_millis) = 0;
  virtual Result<void> PinChat(const Context& ctx, std::string_view chat, bool pin) = 0;
  // The phone-number address known for an address of the "lid" space; otherwise the input.
  virtual std::string ResolvePhoneJID(const Context& ctx, std::string_view remote) = 0;
  // "composing", "recording" or "paused"; anything else fails with "unknown chat presence: ...".
  virtual Result<void> SendChatPresence(const Context& ctx, std::string_view chat,
                                        std::string_view state) = 0;
  // Sends, and records the sent message as the event "channel.message_sent" itself, with its
  // content document. A recipient that is no address fails with an error that matches
  // kErrInvalidRemoteId. Takes the params, so that a large content is let go once it is sent.
  virtual Result<SendMessageResult> SendMessage(const Context& ctx, SendMessageParams params) = 0;
  // "AVAILABLE" or "UNAVAILABLE"; anything else fails with "unknown presence: ...", matching
  // kErrPresenceNotTaken.
  virtual Result<void> SetPresence(const Context& ctx, std::string_view presence) = 0;
  // What the link is: "CONNECTED" only while logged in and the platform answers; "CONNECTING"
  // while a pairing or a connection is under way, the platform's own tries included, and while a
  // link that is up gets no answer; "DISCONNECTED" when nothing connects.
  virtual ConnectionStatus Status() const = 0;
  // The account's named contacts, then its named groups with their members; closed at the end or
  // when `ctx` ends.
  virtual Stream<ContactSnapshot> StreamContactSnapshot(const Context& ctx) = 0;
};

class ChannelFactory {
 public:
  virtual ~ChannelFactory() = default;

  // A new live channel, not yet connected, on the device its config names (see ChannelConfig),
  // else on a new one to pair. Only the registry calls it.
  virtual Result<std::shared_ptr<Channel>> Create(const Uuid& channel_id,
                                                  const ChannelConfig& config) = 0;
  // The full addresses of the stored linked devices of the account `owner_remote_id` (given
  // with or without device number): exactly that address first, then the others in the order in
  // which they are stored. A logout, or the account unlinking a device, removes it.
  virtual Result<std::vector<std::string>> LinkedDevices(const Context& ctx,
                                                         std::string_view owner_remote_id) {
    (void)ctx;
    (void)owner_remote_id;
    return std::vector<std::string>();
  }
  // Called once at shutdown, after every live channel has been disconnected: what the live
  // channels could not store yet is tried until `ctx` ends, and then given up.
  virtual Result<void> Close(const Context& ctx) {
    (void)ctx;
    return {};
  }
};

}  // namespace ostrel::gateway
