// Every send route of the API, through the real gateway and the stand-in service: each message
// reaches the contact with the fields that its kind of content gives it, and the gateway stores
// the content document of what it sent. Media come from a web server on loopback or from a data
// address and reach the contact's devices byte for byte; an address that could read a file of
// this machine, or a body beyond the limit, fails and sends nothing. What contacts write (a text,
// a photo, a reply) is stored under the exact document of its kind.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/digest.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "testing/support/gateway_api.h"
#include "testing/support/http_test_server.h"
#include "testing/support/must.h"
#include "tests/gateway_with_sandbox.h"

namespace ostrel {
namespace {

using test::Must;

// A PNG as far as its signature goes, so that the gateway names it "image/png".
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels of the sandbox";
// Bytes that no signature matches, binary so that they are no text either.
const std::string kOpaque = std::string("\0\1\2 opaque media bytes", 22);
// One byte beyond what the gateway fetches.
constexpr std::size_t kOversize = (std::size_t{100} << 20) + 1;

class SendRoutesProcessTest : public test::GatewayWithSandbox {
 protected:
  void SetUp() override {
    GatewayWithSandbox::SetUp();
    media_ = Must(test::HttpTestServer::Start([](const test::HttpRequestSeen& request) {
      if (request.target == "/photo.png") return test::HttpReply{.body = kPng};
      if (request.target == "/opaque") return test::HttpReply{.body = kOpaque};
      if (request.target == "/to-photo") {
        return test::HttpReply{.status = 302, .headers = {{"Location", "/photo.png"}}};
      }
      if (request.target == "/to-file") {
        return test::HttpReply{.status = 302, .headers = {{"Location", "file:///etc/hostname"}}};
      }
      if (request.target == "/huge") return test::HttpReply{.body = std::string(kOversize, 'x')};
      return test::HttpReply{.status = 404};
    }));
    channel_ = LinkChannel("phone");
  }

  // The contact's inbox, oldest first; with `read`, once the contact has read that message.
  std::vector<json::Value> Inbox(std::string_view read = {}) { return InboxOf(kContact, read); }

  std::string Stored(std::string_view message_id) {
    return Must(db_->QueryRow<std::string>(
                    {}, "SELECT content FROM gateway_messages WHERE platform_message_id = ?1",
                    std::string(message_id)))
        .value_or("absent");
  }

  std::string channel_;
  std::unique_ptr<test::HttpTestServer> media_;
};

TEST_F(SendRoutesProcessTest, EveryRouteReachesTheContactAndStoresItsDocument) {
  const std::string photo = media_->Url("/photo.png");
  const std::string opaque = media_->Url("/opaque");
  const std::string data = "data:image/png;base64," + Base64(ToBytes(kPng));
  // The first text is what the reaction and the forward refer to.
  std::string first;
  struct Case {
    std::string path;
    std::string fields;  // of the request, besides the channel and the recipient
    int status;
    // Paths into the message that the contact decrypted, and their JSON values.
    std::vector<std::pair<std::string, std::string>> message;
    std::string stored;  // the gateway's content document
    // The media that the contact downloaded: the bytes that the request named.
    std::string media;
  };
  const auto cases = [&] {
    return std::vector<Case>{
        {"text",
         R"("text":"plain <words> & more")",
         201,
         {{"conversation", R"("plain \u003cwords\u003e \u0026 more")"}},
         R"({"text":"plain \u003cwords\u003e \u0026 more"})"},
        {"text",
         R"("text":"quoting","quotedMessageId":"QUOTED1")",
         201,
         {{"extendedTextMessage.text", R"("quoting")"},
          {"extendedTextMessage.contextInfo.stanzaID", R"("QUOTED1")"},
          {"extendedTextMessage.contextInfo.participant", "absent"},
          {"extendedTextMessage.contextInfo.quotedMessage", "absent"}},
         R"({"text":"quoting"})"},
        {"link",
         R"("url":"https://example.org/a","title":"A page","description":"about it")",
         201,
         {{"conversation", R"("https://example.org/a")"}},
         R"({"text":"https://example.org/a"})"},
        {"image",
         fmt::format(
             R"("mediaUrl":"{}","caption":"look","mentioned":["4915550002@s.whatsapp.net"])",
             photo),
         201,
         {{"imageMessage.mimetype", R"("image/png")"},
          {"imageMessage.caption", R"("look")"},
          {"imageMessage.contextInfo.mentionedJID", R"(["4915550002@s.whatsapp.net"])"},
          {"imageMessage.fileLength", fmt::format(R"("{}")", kPng.size())}},
         fmt::format(R"({{"imageMessage":{{"url":"{}","caption":"look"}}}})", photo),
         kPng},
        {"image",
         fmt::format(R"("mediaUrl":"{}")", data),
         201,
         {{"imageMessage.mimetype", R"("image/png")"}, {"imageMessage.caption", "absent"}},
         fmt::format(R"({{"imageMessage":{{"url":"{}"}}}})", data),
         kPng},
        // Redirects are followed between web addresses.
        {"image",
         fmt::format(R"("mediaUrl":"{}")", media_->Url("/to-photo")),
         201,
         {{"imageMessage.mimetype", R"("image/png")"}},
         fmt::format(R"({{"imageMessage":{{"url":"{}"}}}})", media_->Url("/to-photo")),
         kPng},
        {"video",
         fmt::format(R"("mediaUrl":"{}","caption":"moving")", opaque),
         201,
         {{"videoMessage.mimetype", R"("video/mp4")"}, {"videoMessage.caption", R"("moving")"}},
         fmt::format(R"({{"videoMessage":{{"url":"{}","caption":"moving"}}}})", opaque),
         kOpaque},
        {"audio",
         fmt::format(R"("audioUrl":"{}")", opaque),
         201,
         {{"audioMessage.mimetype", R"("audio/ogg; codecs=opus")"}, {"audioMessage.PTT", "false"}},
         fmt::format(R"({{"audioMessage":{{"url":"{}"}}}})", opaque),
         kOpaque},
        {"file",
         fmt::format(R"("mediaUrl":"{}","fileName":"report.pdf","mimeType":"application/pdf")",
                     photo),
         201,
         {{"documentMessage.mimetype", R"("application/pdf")"},
          {"documentMessage.fileName", R"("report.pdf")"}},
         fmt::format(
             R"({{"documentMessage":{{"url":"{}","mimetype":"application/pdf","fileName":"report.pdf"}}}})",
             photo),
         kPng},
        {"sticker",
         fmt::format(R"("stickerUrl":"{}")", photo),
         201,
         {{"stickerMessage.mimetype", R"("image/webp")"}},
         fmt::format(R"({{"stickerMessage":{{"url":"{}"}}}})", photo),
         kPng},
        {"media",
         fmt::format(R"("mediaType":"DOCUMENT","mediaUrl":"{}","fileName":"photo.png")", photo),
         201,
         {{"documentMessage.mimetype", R"("image/png")"},
          {"documentMessage.fileName", R"("photo.png")"}},
         fmt::format(R"({{"documentMessage":{{"url":"{}","fileName":"photo.png"}}}})", photo),
         kPng},
        {"location",
         R"("latitude":52.5,"longitude":0,"name":"Somewhere")",
         201,
         {{"locationMessage.degreesLatitude", "52.5"},
          {"locationMessage.degreesLongitude", "0"},
          {"locationMessage.name", R"("Somewhere")"},
          {"locationMessage.address", "absent"}},
         R"({"locationMessage":{"degreesLatitude":52.5,"name":"Somewhere"}})"},
        {"contact",
         R"("contacts":[{"fullName":"Ada\nEVIL:1","phoneNumber":"4915550003"}])",
         201,
         {{"contactMessage.displayName", R"("Ada\nEVIL:1")"},
          {"contactMessage.vcard",
           R"("BEGIN:VCARD\nVERSION:3.0\nFN:Ada\\nEVIL:1\n)"
           R"(TEL;type=CELL;type=VOICE;waid=4915550003:+4915550003\nEND:VCARD")"}},
         R"({"contacts":[{"fullName":"Ada\nEVIL:1","phoneNumber":"4915550003"}]})"},
        {"poll",
         R"("pollName":"Lunch?","options":[{"optionName":"yes"},{"optionName":"no"}],)"
         R"("selectableCount":1)",
         201,
         {{"pollCreationMessage.name", R"("Lunch?")"},
          {"pollCreationMessage.options", R"([{"optionName":"yes"},{"optionName":"no"}])"},
          {"pollCreationMessage.selectableOptionsCount", "1"}},
         R"({"pollMessage":{"question":"Lunch?","options":["yes","no"]}})"},
        {"list",
         R"("title":"Menu","description":"Pick one","buttonText":"Open",)"
         R"("sections":[{"title":"Mains","rows":[{"title":"Soup","rowId":"r1"}]}])",
         201,
         {{"listMessage.title", R"("Menu")"},
          {"listMessage.buttonText", R"("Open")"},
          {"listMessage.listType", "1"},
          {"listMessage.footerText", "absent"},
          {"listMessage.sections",
           R"([{"title":"Mains","rows":[{"title":"Soup","rowID":"r1"}]}])"}},
         R"({"Title":"Menu","Description":"Pick one","ButtonText":"Open","FooterText":"",)"
         R"("Sections":[{"Title":"Mains","Rows":[{"Title":"Soup","Description":"","RowID":"r1"}]}]})"},
        {"button",
         R"("title":"Heads","description":"Choose","buttons":[{"buttonId":"b1","displayText":"One"}])",
         201,
         {{"buttonsMessage.contentText", R"("Choose")"},
          {"buttonsMessage.headerType", R"("TEXT")"},
          {"buttonsMessage.text", R"("Heads")"},
          {"buttonsMessage.footerText", "absent"},
          {"buttonsMessage.buttons",
           R"([{"buttonID":"b1","buttonText":{"displayText":"One"},"type":"RESPONSE"}])"}},
         R"({"Title":"Heads","Description":"Choose","Footer":"","Buttons":[{"ButtonID":"b1","DisplayText":"One"}]})"},
        {"reaction",
         fmt::format(R"("messageId":"{}","fromMe":true,"reaction":"👍")", first),
         200,
         {{"reactionMessage.key.ID", fmt::format(R"("{}")", first)},
          {"reactionMessage.key.fromMe", "true"},
          {"reactionMessage.text", R"("👍")"}},
         R"({"reactionMessage":{"text":"👍"},"text":"👍"})"},
        // A status goes to every contact, whatever the request names as recipient.
        {"status",
         R"("statusType":"TEXT","content":"out for lunch","backgroundColor":"#000000",)"
         R"("font":"SYSTEM_BOLD")",
         201,
         {{"extendedTextMessage.text", R"("out for lunch")"},
          {"extendedTextMessage.backgroundArgb", "4278190080"},
          {"extendedTextMessage.font", R"("SYSTEM_BOLD")"}},
         R"({"text":"out for lunch"})"},
        {"status",
         fmt::format(R"("statusType":"IMAGE","content":"{}","caption":"view")", photo),
         201,
         {{"imageMessage.mimetype", R"("image/png")"}, {"imageMessage.caption", R"("view")"}},
         fmt::format(R"({{"text":"{}"}})", photo),
         kPng},
        {"forward",
         fmt::format(R"("sourceRemoteId":"{}","messageId":"{}")", kContact, first),
         201,
         {{"extendedTextMessage.text", R"("plain \u003cwords\u003e \u0026 more")"},
          {"extendedTextMessage.contextInfo.isForwarded", "true"}},
         fmt::format(R"({{"text":"plain \u003cwords\u003e \u0026 more","forward":true,)"
                     R"("remoteId":"{}","messageId":"{}"}})",
                     kContact, first)},
    };
  };
  for (std::size_t index = 0; index < cases().size(); ++index) {
    const Case each = cases()[index];  // built anew, so that later cases see the first id
    SCOPED_TRACE(fmt::format("POST /messages/{} {}", each.path, each.fields));
    const std::size_t before = Inbox().size();
    const test::RawResponse sent =
        Must(test::CallApi(gateway_port_, "POST", "/api/messaging/messages/" + each.path,
                           fmt::format(R"({{"channelId":"{}","remoteId":"{}",{}}})", channel_,
                                       kContact, each.fields)));
    ASSERT_EQ(sent.status, each.status) << sent.body;
    std::string id = test::StringField(sent, "messageId");
    if (index == 0) first = id;
    // The service acknowledges a message when it takes it; the contact reads it just after.
    std::vector<json::Value> inbox;
    EXPECT_TRUE(test::Eventually([&] {
      inbox = Inbox(id);
      return inbox.size() > before;
    }));
    ASSERT_EQ(inbox.size(), before + 1);
    const json::Value& entry = inbox.back();
    if (!id.empty()) {
      EXPECT_EQ(At(entry, "id"), fmt::format(R"("{}")", id));
    } else {
      id = Must(json::Parse(At(entry, "id"))).text();  // the reaction answers no id
    }
    EXPECT_EQ(At(entry, "chat"),
              each.path == "status" ? R"("status@broadcast")" : R"("15550100@s.whatsapp.net")");
    const json::Value* message = entry.Find("message");
    ASSERT_NE(message, nullptr);
    for (const auto& [path, value] : each.message) {
      EXPECT_EQ(At(*message, path), value) << path << " of " << At(entry, "message");
    }
    if (!each.media.empty()) {
      EXPECT_EQ(At(entry, "media"),
                fmt::format(R"({{"length":{},"sha256":"{}"}})", each.media.size(),
                            Hex(Sha256(ToBytes(each.media)))));
    }
    EXPECT_TRUE(test::Eventually([&] { return Stored(id) == each.stored; }))
        << Stored(id) << "\nexpected " << each.stored;
  }
}

TEST_F(SendRoutesProcessTest, MediaThatCouldReadThisMachineOrIsTooLargeSendsNothing) {
  struct Case {
    std::string route;
    std::string fields;
    std::string code;
  };
  const Case cases[] = {
      {"image", R"("mediaUrl":"file:///etc/hostname")", "INVALID_MEDIA_URL"},
      {"image", fmt::format(R"("mediaUrl":"{}")", media_->Url("/to-file")), "INVALID_MEDIA_URL"},
      {"image", fmt::format(R"("mediaUrl":"{}")", media_->Url("/huge")), "MEDIA_TOO_LARGE"},
      {"media", fmt::format(R"("mediaType":"VIDEO","mediaUrl":"{}")", media_->Url("/huge")),
       "MEDIA_TOO_LARGE"},
  };
  for (const auto& [route, fields, code] : cases) {
    SCOPED_TRACE(fmt::format("{} {}", route, fields));
    const test::RawResponse sent = Must(test::CallApi(
        gateway_port_, "POST", "/api/messaging/messages/" + route,
        fmt::format(R"({{"channelId":"{}","remoteId":"{}",{}}})", channel_, kContact, fields)));
    EXPECT_EQ(test::StringField(sent, "code"), code) << sent.body;
    EXPECT_TRUE(Inbox().empty());
  }
  EXPECT_EQ(*Must(db_->QueryRow<std::int64_t>(
                {}, "SELECT COUNT(*) FROM gateway_messages WHERE direction = 'SENT'")),
            0);
}

TEST_F(SendRoutesProcessTest, WhatAContactWritesIsStoredUnderItsExactDocument) {
  const auto contact_sends = [&](std::string_view fields) {
    const test::RawResponse sent = Must(test::CallApi(
        sandbox_port_, "POST", "/send", fmt::format(R"({{"from":"{}",{}}})", kContact, fields)));
    EXPECT_EQ(sent.status, 200) << sent.body;
    return test::StringField(sent, "id");
  };
  const auto stored = [&](const std::string& id) {
    EXPECT_TRUE(test::Eventually([&] { return Stored(id) != "absent"; })) << id;
    return Stored(id);
  };

  EXPECT_EQ(stored(contact_sends(R"("text":"a <b> & c")")),
            R"({"text":"a \u003cb\u003e \u0026 c"})");

  const std::string photo =
      stored(contact_sends(fmt::format(R"("image":"{}","text":"a photo")", Base64(ToBytes(kPng)))));
  const json::Value image = Must(json::Parse(photo));
  // The received document's keys are sorted; the address is where the contact uploaded it.
  EXPECT_EQ(photo, fmt::format(R"({{"imageMessage":{{"caption":"a photo","fileLength":{},)"
                               R"("mimetype":"image/png","url":{}}}}})",
                               kPng.size(), At(image, "imageMessage.url")));
  EXPECT_TRUE(At(image, "imageMessage.url").starts_with(R"("https://127.0.0.1:)")) << photo;

  const test::RawResponse sent =
      Must(test::CallApi(gateway_port_, "POST", "/api/messaging/messages/text",
                         fmt::format(R"({{"channelId":"{}","remoteId":"{}","text":"question"}})",
                                     channel_, kContact)));
  ASSERT_EQ(sent.status, 201) << sent.body;
  const std::string question = test::StringField(sent, "messageId");
  EXPECT_EQ(stored(contact_sends(fmt::format(R"("text":"answer","replyTo":"{}")", question))),
            fmt::format(R"({{"contextInfo":{{"participant":"15550100",)"
                        R"("quotedMessageContent":{{"text":"question"}},)"
                        R"("quotedMessageType":"TEXT","stanzaId":"{}"}},)"
                        R"("extendedTextMessage":{{"text":"answer"}},"text":"answer"}})",
                        question));
}

}  // namespace
}  // namespace ostrel
