// ostrel-sandbox --port N: the stand-in messaging service with a phone that links devices, for
// trying the gateway without an account. On stdout it prints the settings that point a gateway at
// it (NAME=value lines, then an empty line); on port N it answers plain HTTP on loopback:
//
//   POST /scan {"code": "<the QR text>"}   the phone scans the code and links that device; answers
//                                          once the device has logged in as itself, taken the
//                                          phone's app-state key and fetched the account's
//                                          settings with it
//   POST /send {"from": "<digits>", "text": "...", "image": "<base64>", "replyTo": "<id>",
//               "id": "<id>"}
//                                          that contact writes to the linked account: a text,
//                                          a JPEG or PNG image with the text (optional) as its
//                                          caption, or a text that replies to the message with
//                                          that id in the contact's inbox; with "id", the
//                                          message goes by that id (one that /history sent
//                                          before); answers its id
//   POST /history {"from": "<digits>", "text": "...", "count": N, "chats": M}
//                                          the phone sends the linked devices a chunk of recent
//                                          history holding one text of that contact, as a phone
//                                          does around a pairing, before the service has
//                                          delivered the message itself; answers its id. With
//                                          "count" (default 1), N chunks of one text each
//                                          ("<text> <i>"), from M contacts ("chats", default 1)
//                                          numbered on from "from"; answers their "ids"
//   POST /resend {"from": "<digits>", "texts": ["...", ...]}
//                                          the phone answers a request to resend messages that
//                                          came as unavailable: one answer to the linked devices
//                                          holding those texts of that contact, each as the record
//                                          the phone keeps of it; answers their "ids" in order
//   POST /unavailable {"from": "<digits>"} the service tells each linked device that a message
//                                          of that contact is unavailable, until the device
//                                          acknowledges it; answers its id
//   POST /unlink {"device": "<address>"}  the phone removes that linked device (its full
//                                          address, device number included): the service ends
//                                          the device's connection as removed; 404 when it is
//                                          not linked
//   POST /codes {"offer": false}           from now on a device that logs in to be linked is
//                                          sent no codes to show, so that it waits for its
//                                          first one; {"offer": true} sends them again
//   GET /codes                             whether codes are sent ("offer"), and how many
//                                          devices logged in to be linked and got none
//                                          ("withheld")
//   GET /inbox?user=<digits>               what that contact's devices have decrypted (for the
//                                          account's own number, what its phone decrypted of
//                                          what the linked devices sent), oldest
//                                          first: per message its "id", the sending device
//                                          "from", the "chat", its "text" where it has one, the
//                                          whole decrypted "message" as JSON (the schema's
//                                          field names; bytes in base64, 64-bit numbers as
//                                          strings), for a photo, video, voice, document or
//                                          sticker the "media" that the contact downloaded
//                                          ({"length", "sha256"} of the plaintext, or
//                                          {"error"}; each medium is downloaded once), and the
//                                          "devices" that decrypted it
//   GET /inbox?user=<digits>&id=<id>       the same, once every device of that contact has
//                                          decrypted the message with that id: the service
//                                          acknowledges a send when it takes it, and the
//                                          contact's devices read it just after; 504 when
//                                          they have not within 10 seconds
//
// Every phone number but the account's own is a contact, with two devices. The account's user
// is called "Sandbox", and 4915550001 is in the phone's address book as "Ada": each linked device
// learns both from the account's settings. Each scan links a
// new device of the account, so that several channels can share the phone. Media go to an HTTPS
// host of the sandbox on loopback, whose authority the printed TAMSEL_CA_FILE names.
//
// Loopback only, and never shipped: it trusts every request. Whatever ends it, it says why on
// standard error; a client that hangs up on it is no reason to end.

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/digest.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/text.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/messaging/message_id.h"
#include "testing/media_hosts/media_host.h"
#include "testing/sandbox/media_store.h"
#include "testing/sandbox/network.h"
#include "testing/sandbox/phone.h"
#include "testing/sandbox/phone_history.h"
#include "testing/sandbox/sandbox.h"
#include "testing/sandbox_service/ending.h"
#include "testing/support/http_test_server.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace ostrel::sandbox {
namespace {

namespace e2e = WAWebProtobufsE2E;

constexpr std::string_view kAccount = "15550100";
constexpr std::string_view kAccountLid = "88800100";
// The name the account's user has set on the phone, and the contacts in its address book.
constexpr std::string_view kPushName = "Sandbox";
constexpr std::pair<std::string_view, std::string_view> kAddressBook[] = {{"4915550001", "Ada"}};
// The number the phone gives the first device it links; later ones count up from it.
constexpr std::uint16_t kFirstLinkedDevice = 4;

JID AccountDevice(std::uint16_t device) {
  return tamsel::ParseJID(fmt::format("{}:{}@s.whatsapp.net", kAccount, device)).value();
}

JID AccountLid(std::uint16_t device) {
  return tamsel::ParseJID(fmt::format("{}:{}@lid", kAccountLid, device)).value();
}

// The phone, the messaging side and the media host of one sandbox.
struct Service {
  Sandbox& sandbox;
  const MediaStore& media;
  Phone phone{sandbox, AccountDevice(kFirstLinkedDevice), AccountLid(kFirstLinkedDevice)};
  Network network{sandbox,
                  AccountDevice(0),
                  AccountLid(0),
                  phone.identity(),
                  {.phone = &phone.app_state().device()}};
  std::mutex scan_mutex;                           // one scan at a time
  std::uint16_t next_device = kFirstLinkedDevice;  // guarded by scan_mutex
  // What the inbox says of each medium that a contact downloaded, by the blob's encrypted hash:
  // each is downloaded once, not at every read of an inbox that may hold gigabytes.
  std::mutex media_mutex;
  std::map<std::string, std::string> media_seen;  // guarded by media_mutex
};

// With a line break after the value, so that answers read well in a terminal.
test::HttpReply Json(int status, std::string body) {
  return {.status = status,
          .headers = {{"Content-Type", "application/json"}},
          .body = std::move(body) + "\n"};
}

test::HttpReply Problem(int status, std::string_view message) {
  return Json(status, fmt::format(R"({{"error":{}}})", json::Quoted(message)));
}

// A string field of a JSON body, or nothing when the body or the field is not one.
std::optional<std::string> StringField(const Result<json::Value>& body, std::string_view key) {
  const json::Value* value = body ? body->Find(key) : nullptr;
  if (value == nullptr || value->kind() != json::Kind::kString) return std::nullopt;
  return std::string(value->text());
}

// Scans on the newest open connection, the one that is showing codes, and links it as the
// account's next device.
test::HttpReply Scan(Service& service, const test::HttpRequestSeen& request) {
  const std::optional<std::string> code = StringField(json::Parse(request.body), "code");
  if (!code || code->empty()) return Problem(400, R"(expected {"code": "<the QR text>"})");
  const Context ctx = Context().WithTimeout(std::chrono::seconds(30));
  std::shared_ptr<Session> session;
  for (int index = service.sandbox.session_count() - 1; index >= 0 && !session; --index) {
    auto candidate = service.sandbox.WaitSession(ctx, index);
    if (candidate && (*candidate)->IsOpen()) session = *candidate;
  }
  if (!session) return Problem(409, "no device is connected to scan for");
  const std::lock_guard lock(service.scan_mutex);
  const std::uint16_t device = service.next_device;
  service.phone.set_device(AccountDevice(device), AccountLid(device));
  if (auto scanned = service.phone.Scan(*session, *code); !scanned) {
    return Problem(422, scanned.error().text());
  }
  if (auto confirmed = service.phone.AwaitConfirmation(ctx, *session); !confirmed) {
    return Problem(504, confirmed.error().text());
  }
  ++service.next_device;
  // Once it has logged in as itself, what is sent to it reaches it.
  const auto linked = service.network.WaitLinked(ctx, AccountDevice(device));
  if (!linked) return Problem(504, "the linked device did not log in");
  // As a phone does after linking, it shares its app-state key, so that chats can be pinned,
  // muted, archived and marked from the new device.
  if (auto shared = service.phone.app_state().ShareKey(ctx, **linked, AccountDevice(device));
      !shared) {
    return Problem(500, shared.error().text());
  }
  // The device confirms the phone's message once it has stored the key.
  if (auto stored = (**linked).WaitFor(
          ctx,
          [](const Node& node) {
            return node.tag == "receipt" && AttrGetter(node).OptionalString("type") == "peer_msg";
          });
      !stored) {
    return Problem(504, "the linked device did not take the app-state key");
  }
  // With the key it fetches the account's settings, the last collection last; its chat list
  // (the address book's contacts) is made just after.
  if (auto fetched = (**linked).WaitFor(
          ctx,
          [](const Node& node) {
            return node.tag == "iq" &&
                   AttrGetter(node.GetChildByTag({"sync", "collection"})).OptionalString("name") ==
                       "regular_low";
          });
      !fetched) {
    return Problem(504, "the linked device did not fetch the account's settings");
  }
  return Json(200, fmt::format(R"({{"linked":{}}})", json::Quoted(AccountDevice(device).String())));
}

constexpr ErrorKind kErrNoSuchMessage{"no such message"};

// What a contact writes: a text, an image with the text as caption, or a reply to a message of
// its inbox.
Result<e2e::Message> ContactMessage(const Context& ctx, const Service& service,
                                    std::string_view from, const std::optional<std::string>& text,
                                    const std::optional<Bytes>& image,
                                    const std::optional<std::string>& reply_to) {
  e2e::Message message;
  if (image) {
    const Bytes& photo = *image;
    TRY_ASSIGN_PREFIX(const tamsel::UploadResponse uploaded,
                      service.media.Upload(ctx, photo, tamsel::MediaType::kImage),
                      "failed to upload the image");
    e2e::ImageMessage& sent = *message.mutable_imagemessage();
    sent.set_url(uploaded.url);
    sent.set_directpath(uploaded.direct_path);
    sent.set_mediakey(ToString(uploaded.media_key));
    sent.set_fileencsha256(ToString(uploaded.file_enc_sha256));
    sent.set_filesha256(ToString(uploaded.file_sha256));
    sent.set_filelength(uploaded.file_length);
    sent.set_mimetype(photo.size() >= 3 && photo[0] == 0xFF && photo[1] == 0xD8 ? "image/jpeg"
                                                                                : "image/png");
    if (text) sent.set_caption(*text);
    return message;
  }
  if (!reply_to) {
    message.set_conversation(*text);
    return message;
  }
  for (const Network::InboxEntry& entry : service.network.Inbox(from)) {
    if (entry.id != *reply_to) continue;
    e2e::ExtendedTextMessage& reply = *message.mutable_extendedtextmessage();
    reply.set_text(*text);
    e2e::ContextInfo& context = *reply.mutable_contextinfo();
    context.set_stanzaid(entry.id);
    context.set_participant(entry.from.ToNonAD().String());
    e2e::Message quoted = *entry.message;
    quoted.clear_messagecontextinfo();
    *context.mutable_quotedmessage() = std::move(quoted);
    return message;
  }
  return Fail(kErrNoSuchMessage, "the contact has no message {} to reply to", Quote(*reply_to));
}

test::HttpReply Send(Service& service, const test::HttpRequestSeen& request) {
  const auto body = json::Parse(request.body);
  const std::optional<std::string> from = StringField(body, "from");
  const std::optional<std::string> text = StringField(body, "text");
  const std::optional<std::string> image_text = StringField(body, "image");
  const std::optional<std::string> reply_to = StringField(body, "replyTo");
  const std::optional<std::string> id_given = StringField(body, "id");
  if (!from || !IsPhoneDigits(*from) || (!text && !image_text) || (image_text && reply_to) ||
      (id_given && id_given->empty())) {
    return Problem(400, R"(expected {"from": "<digits>", "text": "...", "image": "<base64>" or )"
                        R"("replyTo": "<id>", "id": "<id>" (optional)})");
  }
  std::optional<Bytes> image;
  if (image_text) {
    Result<Bytes> decoded = FromBase64(*image_text);
    if (!decoded) return Problem(400, R"("image" is no standard base64)");
    image = std::move(*decoded);
  }
  Network& network = service.network;
  if (*from == network.account().user) return Problem(400, "the account cannot write to itself");
  if (network.linked_devices().empty()) return Problem(409, "no device of the account is linked");
  const Context ctx = Context().WithTimeout(std::chrono::seconds(30));
  Result<e2e::Message> message = ContactMessage(ctx, service, *from, text, image, reply_to);
  if (!message) {
    return Problem(message.error().Is(kErrNoSuchMessage) ? 422 : 500, message.error().text());
  }
  const Result<std::string> id = network.SendMessage(ctx, *from, *message, id_given);
  if (!id) return Problem(500, id.error().text());
  return Json(200, fmt::format(R"({{"id":{}}})", json::Quoted(*id)));
}

// A chunk of recent history from the phone, holding one text that a contact wrote, by the id the
// message will have when the service delivers it.
test::HttpReply History(Service& service, const test::HttpRequestSeen& request) {
  const auto body = json::Parse(request.body);
  const std::optional<std::string> from = StringField(body, "from");
  const std::optional<std::string> text = StringField(body, "text");
  const json::Value* count_field = body ? body->Find("count") : nullptr;
  const json::Value* chats_field = body ? body->Find("chats") : nullptr;
  const auto whole = [](const json::Value* field) -> std::optional<std::int64_t> {
    if (field == nullptr) return 1;
    if (field->kind() != json::Kind::kNumber) return std::nullopt;
    return ParseInt<std::int64_t>(field->text());
  };
  const std::optional<std::int64_t> count = whole(count_field);
  const std::optional<std::int64_t> chats = whole(chats_field);
  const std::optional<std::uint64_t> first =
      from && IsPhoneDigits(*from) ? ParseInt<std::uint64_t>(*from) : std::nullopt;
  if (!first || !text || !count || !chats || *count < 1 || *count > 100'000 || *chats < 1 ||
      *chats > *count) {
    return Problem(400, R"(expected {"from": "<digits>", "text": "...", "count": N, "chats": M})");
  }
  Network& network = service.network;
  if (network.linked_devices().empty()) return Problem(409, "no device of the account is linked");
  const Context ctx = Context().WithTimeout(std::chrono::seconds(30 + *count / 10));
  std::vector<std::string> ids;
  for (std::int64_t i = 0; i < *count; ++i) {
    const std::string digits = std::to_string(*first + static_cast<std::uint64_t>(i % *chats));
    if (digits == network.account().user) return Problem(400, "the account cannot write to itself");
    const JID contact = tamsel::NewJID(digits, tamsel::kUserServer);
    const std::string id = tamsel::GenerateMessageID(contact);
    WAWebProtobufsHistorySync::HistorySync chunk;
    chunk.set_synctype(WAWebProtobufsHistorySync::HistorySync::RECENT);
    chunk.set_progress(100);
    auto* conversation = chunk.add_conversations();
    conversation->set_id(contact.String());
    WAWebProtobufsWeb::WebMessageInfo& record = *conversation->add_messages()->mutable_message();
    record.mutable_key()->set_remotejid(contact.String());
    record.mutable_key()->set_fromme(false);
    record.mutable_key()->set_id(id);
    record.set_messagetimestamp(static_cast<std::uint64_t>(SystemClock().Now().Unix()));
    record.mutable_message()->set_conversation(*count == 1 ? *text
                                                           : fmt::format("{} {}", *text, i));
    if (const Result<std::string> sent = PhoneHistory::SendInline(ctx, network, chunk); !sent) {
      return Problem(500, sent.error().text());
    }
    ids.push_back(id);
  }
  if (*count == 1) return Json(200, fmt::format(R"({{"id":{}}})", json::Quoted(ids.front())));
  std::string quoted;
  for (const std::string& id : ids) {
    quoted += (quoted.empty() ? "" : ",") + json::Quoted(id);
  }
  return Json(200, fmt::format(R"({{"ids":[{}]}})", quoted));
}

// The phone's answer to a request to resend a contact's messages: a peer message to the linked
// devices whose items are the records the phone keeps of them.
test::HttpReply Resend(Service& service, const test::HttpRequestSeen& request) {
  const auto body = json::Parse(request.body);
  const std::optional<std::string> from = StringField(body, "from");
  const json::Value* texts = body ? body->Find("texts") : nullptr;
  if (!from || !IsPhoneDigits(*from) || texts == nullptr || texts->kind() != json::Kind::kArray ||
      texts->items().empty() || !std::ranges::all_of(texts->items(), [](const json::Value& text) {
        return text.kind() == json::Kind::kString;
      })) {
    return Problem(400, R"(expected {"from": "<digits>", "texts": ["...", ...]})");
  }
  Network& network = service.network;
  if (*from == network.account().user) return Problem(400, "the account resends no own messages");
  if (network.linked_devices().empty()) return Problem(409, "no device of the account is linked");
  const JID contact = tamsel::NewJID(*from, tamsel::kUserServer);
  e2e::Message message;
  e2e::ProtocolMessage& protocol = *message.mutable_protocolmessage();
  protocol.set_type(e2e::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE);
  auto& response = *protocol.mutable_peerdataoperationrequestresponsemessage();
  response.set_peerdataoperationrequesttype(e2e::PLACEHOLDER_MESSAGE_RESEND);
  response.set_stanzaid(tamsel::GenerateMessageID(network.account()));
  json::Writer ids;
  ids.BeginArray();
  for (const json::Value& text : texts->items()) {
    WAWebProtobufsWeb::WebMessageInfo record;
    const std::string id = tamsel::GenerateMessageID(contact);
    record.mutable_key()->set_remotejid(contact.String());
    record.mutable_key()->set_fromme(false);
    record.mutable_key()->set_id(id);
    record.set_messagetimestamp(static_cast<std::uint64_t>(SystemClock().Now().Unix()));
    record.mutable_message()->set_conversation(std::string(text.text()));
    response.add_peerdataoperationresult()
        ->mutable_placeholdermessageresendresponse()
        ->set_webmessageinfobytes(record.SerializeAsString());
    ids.String(id);
  }
  ids.EndArray();
  const Context ctx = Context().WithTimeout(std::chrono::seconds(30));
  if (const Result<std::string> sent = network.SendFromPhone(ctx, message); !sent) {
    return Problem(500, sent.error().text());
  }
  Result<std::string> list = std::move(ids).Finish();
  if (!list) return Problem(500, list.error().text());
  return Json(200, fmt::format(R"({{"ids":{}}})", *list));
}

// A contact's message that the service holds only as a placeholder, as it does for one it could
// not keep: each linked device is told it is unavailable, until that device acknowledges it.
test::HttpReply Unavailable(Service& service, const test::HttpRequestSeen& request) {
  const auto body = json::Parse(request.body);
  const std::optional<std::string> from = StringField(body, "from");
  if (!from || !IsPhoneDigits(*from)) return Problem(400, R"(expected {"from": "<digits>"})");
  Network& network = service.network;
  if (*from == network.account().user) return Problem(400, "the account cannot write to itself");
  const std::vector<tamsel::JID> devices = network.linked_devices();
  if (devices.empty()) return Problem(409, "no device of the account is linked");
  const JID contact = tamsel::NewJID(*from, tamsel::kUserServer);
  const std::string id = tamsel::GenerateMessageID(contact);
  for (const tamsel::JID& device : devices) {
    network.Push(device,
                 tamsel::MakeNode("message",
                                  {{"id", id},
                                   {"from", contact},
                                   {"type", std::string("text")},
                                   {"t", SystemClock().Now().Unix()}},
                                  std::vector<tamsel::Node>{tamsel::MakeNode(
                                      "unavailable", {{"type", std::string("view_once")}})}));
  }
  return Json(200, fmt::format(R"({{"id":{}}})", json::Quoted(id)));
}

test::HttpReply Unlink(Service& service, const test::HttpRequestSeen& request) {
  const auto body = json::Parse(request.body);
  const std::optional<std::string> device = StringField(body, "device");
  const auto jid = device ? tamsel::ParseJID(*device) : Result<tamsel::JID>(Fail("no device"));
  if (!jid) return Problem(400, R"(expected {"device": "<address>"})");
  if (!service.network.RemoveLinked(*jid)) return Problem(404, "that device is not linked");
  return Json(200, "{}");
}

test::HttpReply Codes(Service& service, const test::HttpRequestSeen& request) {
  Phone& phone = service.phone;
  if (request.method == "POST") {
    const auto body = json::Parse(request.body);
    const json::Value* offer = body ? body->Find("offer") : nullptr;
    if (offer == nullptr || offer->kind() != json::Kind::kBool) {
      return Problem(400, R"(expected {"offer": true or false})");
    }
    phone.set_offers_codes(offer->boolean());
  }
  return Json(200, fmt::format(R"({{"offer":{},"withheld":{}}})", phone.offers_codes(),
                               phone.logins_without_codes()));
}

// The value of `key` in the query of a request target, undecoded.
std::optional<std::string_view> QueryValue(std::string_view target, std::string_view key) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  for (std::string_view rest = target.substr(question + 1); !rest.empty();) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
      return pair.substr(key.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

bool HasMedia(const e2e::Message& message) {
  return message.has_imagemessage() || message.has_videomessage() || message.has_audiomessage() ||
         message.has_documentmessage() || message.has_stickermessage();
}

// The blob's encrypted hash, which names it, of the first medium of `message`; empty for none.
std::string BlobName(const e2e::Message& message) {
  if (message.has_imagemessage()) return message.imagemessage().fileencsha256();
  if (message.has_videomessage()) return message.videomessage().fileencsha256();
  if (message.has_audiomessage()) return message.audiomessage().fileencsha256();
  if (message.has_documentmessage()) return message.documentmessage().fileencsha256();
  if (message.has_stickermessage()) return message.stickermessage().fileencsha256();
  return "";
}

// What the contact got of a message's media: its plaintext's length and hash, or why it has none.
// A medium downloaded once is not downloaded again; a failure is tried again at the next read.
void WriteMedia(json::Writer& out, Service& service, const e2e::Message& message) {
  const std::string name = BlobName(message);
  {
    const std::lock_guard lock(service.media_mutex);
    if (const auto seen = service.media_seen.find(name); seen != service.media_seen.end()) {
      out.Raw(seen->second);
      return;
    }
  }
  const Result<Bytes> plaintext =
      service.media.Download(Context().WithTimeout(std::chrono::seconds(30)), message);
  json::Writer media;
  media.BeginObject();
  if (plaintext) {
    media.Key("length");
    media.Uint(plaintext->size());
    media.Key("sha256");
    media.String(Hex(Sha256(*plaintext)));
  } else {
    media.Key("error");
    media.String(plaintext.error().text());
  }
  media.EndObject();
  const std::string text = std::move(media).Finish().value_or("{}");
  if (plaintext && !name.empty()) {
    const std::lock_guard lock(service.media_mutex);
    service.media_seen.emplace(name, text);
  }
  out.Raw(text);
}

test::HttpReply Inbox(Service& service, const test::HttpRequestSeen& request) {
  const Network& network = service.network;
  const std::optional<std::string_view> user = QueryValue(request.target, "user");
  if (!user || !IsPhoneDigits(*user)) return Problem(400, "expected ?user=<digits>");
  if (const std::optional<std::string_view> id = QueryValue(request.target, "id")) {
    if (!network.WaitRead(Context().WithTimeout(std::chrono::seconds(10)), *user, *id)) {
      return Problem(504, fmt::format("the contact's devices have not read {}", Quote(*id)));
    }
  }
  json::Writer out;
  out.BeginArray();
  for (const Network::InboxEntry& entry : network.Inbox(*user)) {
    out.BeginObject();
    out.Key("id");
    out.String(entry.id);
    out.Key("from");
    out.String(entry.from.String());
    out.Key("chat");
    out.String(entry.chat.String());
    if (entry.text) {
      out.Key("text");
      out.String(*entry.text);
    }
    std::string message;
    if (!google::protobuf::util::MessageToJsonString(*entry.message, &message).ok()) {
      return Problem(500, "the message has no JSON form");
    }
    out.Key("message");
    out.Raw(message);
    if (HasMedia(*entry.message)) {
      out.Key("media");
      WriteMedia(out, service, *entry.message);
    }
    out.Key("devices");
    out.BeginArray();
    for (const std::uint16_t device : entry.devices) out.Uint(device);
    out.EndArray();
    out.EndObject();
  }
  out.EndArray();
  Result<std::string> text = std::move(out).Finish();
  if (!text) return Problem(500, text.error().text());
  return Json(200, std::move(*text));
}

bool IsRoute(const test::HttpRequestSeen& request, std::string_view method, std::string_view path) {
  const std::string_view target = request.target;
  return request.method == method && target.substr(0, target.find('?')) == path;
}

int Run(int argc, char** argv) {
  // Whatever ends it says why: every test of the link stands on it.
  ReportEveryEnding("ostrel-sandbox");
  std::uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      auto value = ParseInt<std::uint16_t>(argv[++i]);
      if (!value) {
        std::fprintf(stderr, "ostrel-sandbox: --port takes a number from 0 to 65535\n");
        return 2;
      }
      port = *value;
    } else {
      std::fprintf(stderr, "usage: ostrel-sandbox --port N\n");
      return 2;
    }
  }

  // Every thread inherits the mask, so that the signals reach only the wait at the end.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto sandbox = Sandbox::Start();
  if (!sandbox) {
    std::fprintf(stderr, "ostrel-sandbox: %s\n", sandbox.error().text().c_str());
    return 1;
  }
  auto authority = test::TestAuthority::New();
  if (!authority) {
    std::fprintf(stderr, "ostrel-sandbox: %s\n", authority.error().text().c_str());
    return 1;
  }
  auto media = MediaStore::Start(**sandbox, **authority);
  if (!media) {
    std::fprintf(stderr, "ostrel-sandbox: %s\n", media.error().text().c_str());
    return 1;
  }
  Service service{.sandbox = **sandbox, .media = **media};
  // As the service does: a change that one device uploads is announced to the others.
  service.phone.app_state().OnChange(
      [&network = service.network](const Session& from, const tamsel::Node& changed) {
        network.PushToOtherDevices(from, changed);
      });
  // A device whose pairing the phone never had confirmed cannot log in, as with the service.
  service.phone.set_refuses_unconfirmed(true);
  // As on a phone whose user has set a name and keeps an address book: every device it links
  // takes both with its first sync of the account's settings. It needs the name to show itself
  // available, and its chat list starts with the contacts.
  PhoneAppState& settings = service.phone.app_state();
  Result<std::uint64_t> set = settings.SetPushName(kPushName);
  for (const auto& [digits, name] : kAddressBook) {
    if (set)
      set = settings.AddContact(tamsel::NewJID(std::string(digits), tamsel::kUserServer), name);
  }
  if (!set) {
    std::fprintf(stderr, "ostrel-sandbox: %s\n", set.error().text().c_str());
    return 1;
  }
  auto http = test::HttpTestServer::Start(
      [&](const test::HttpRequestSeen& request) -> test::HttpReply {
        if (IsRoute(request, "POST", "/scan")) return Scan(service, request);
        if (IsRoute(request, "POST", "/send")) return Send(service, request);
        if (IsRoute(request, "POST", "/history")) return History(service, request);
        if (IsRoute(request, "POST", "/resend")) return Resend(service, request);
        if (IsRoute(request, "POST", "/unavailable")) return Unavailable(service, request);
        if (IsRoute(request, "POST", "/unlink")) return Unlink(service, request);
        if (IsRoute(request, "POST", "/codes") || IsRoute(request, "GET", "/codes")) {
          return Codes(service, request);
        }
        if (IsRoute(request, "GET", "/inbox")) return Inbox(service, request);
        return Problem(404, "no such route");
      },
      port);
  if (!http) {
    std::fprintf(stderr, "ostrel-sandbox: %s\n", http.error().text().c_str());
    return 1;
  }

  std::printf("TAMSEL_SERVICE_URL=%s\n", (*sandbox)->url().c_str());
  std::printf("TAMSEL_CERT_ROOT_KEY=%s\n", Hex((*sandbox)->root_key()).c_str());
  std::printf("TAMSEL_CA_FILE=%s\n", (*authority)->ca_file().c_str());
  std::printf("OSTREL_SANDBOX_URL=%s\n\n", (*http)->Url().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  std::fprintf(stderr, "ostrel-sandbox: stopping on %s\n",
               std::string(SignalName(received)).c_str());
  // The sessions end before the phone and the network that their handlers use.
  http->reset();
  sandbox->reset();
  return 0;
}

}  // namespace
}  // namespace ostrel::sandbox

int main(int argc, char** argv) { return ostrel::sandbox::Run(argc, argv); }
