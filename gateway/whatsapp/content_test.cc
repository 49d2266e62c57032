#include "gateway/whatsapp/content.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gateway/whatsapp/jid_text.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::gateway::whatsapp {
namespace {

namespace e2e = WAWebProtobufsE2E;

struct Received {
  std::string name;
  e2e::Message message;
  std::string type;
  std::optional<std::string> document;
};

TEST(ContentTest, ReceivedDocumentsHaveSortedKeysAndOnlyPresentFields) {
  std::vector<Received> cases;
  {
    e2e::Message m;
    m.set_conversation("hi <you> & \xff");
    cases.push_back({"plain text, escaped, bad UTF-8 repaired", m, "TEXT",
                     R"({"text":"hi \u003cyou\u003e \u0026 )"
                     "\xef\xbf\xbd"
                     R"("})"});
  }
  {
    e2e::Message m;
    m.mutable_extendedtextmessage();
    cases.push_back({"empty extended text", m, "TEXT", R"({"extendedTextMessage":{}})"});
  }
  {
    e2e::Message m;
    auto* ext = m.mutable_extendedtextmessage();
    ext->set_text("yes");
    auto* info = ext->mutable_contextinfo();
    info->set_stanzaid("ABC");
    info->set_participant("5511:3@s.whatsapp.net");
    info->mutable_quotedmessage()->set_conversation("question");
    cases.push_back({"reply", m, "TEXT",
                     R"({"contextInfo":{"participant":"5511:3","quotedMessageContent":)"
                     R"({"text":"question"},"quotedMessageType":"TEXT","stanzaId":"ABC"},)"
                     R"("extendedTextMessage":{"text":"yes"},"text":"yes"})"});
  }
  {
    e2e::Message m;
    auto* ext = m.mutable_extendedtextmessage();
    ext->set_text("x");
    ext->mutable_contextinfo()->add_mentionedjid("1@s.whatsapp.net");
    ext->mutable_contextinfo()->mutable_quotedmessage()->mutable_listmessage();
    cases.push_back({"quote of an uncovered kind", m, "TEXT",
                     R"({"contextInfo":{"quotedMessageType":"unknown"},)"
                     R"("extendedTextMessage":{"text":"x"},"text":"x"})"});
  }
  {
    e2e::Message m;
    auto* ext = m.mutable_extendedtextmessage();
    ext->set_text("x");
    ext->mutable_contextinfo()->add_mentionedjid("1@s.whatsapp.net");
    cases.push_back({"context without quote fields", m, "TEXT",
                     R"({"extendedTextMessage":{"text":"x"},"text":"x"})"});
  }
  {
    e2e::Message m;
    auto* image = m.mutable_imagemessage();
    image->set_url("https://mmg/x");
    image->set_jpegthumbnail(std::string("\x01\x02\x03\x04", 4));
    image->set_width(640);
    image->set_filelength(12);
    cases.push_back({"image", m, "IMAGE",
                     R"({"imageMessage":{"fileLength":12,"jpegThumbnail":"AQIDBA==",)"
                     R"("url":"https://mmg/x","width":640}})"});
  }
  {
    e2e::Message m;
    auto* location = m.mutable_locationmessage();
    location->set_degreeslatitude(0);
    location->set_degreeslongitude(std::numeric_limits<double>::quiet_NaN());
    location->set_name("home");
    cases.push_back({"location: zero kept, NaN left out", m, "LOCATION",
                     R"({"locationMessage":{"degreesLatitude":0,"name":"home"}})"});
  }
  {
    e2e::Message m;
    auto* poll = m.mutable_pollcreationmessage();
    poll->add_options()->set_optionname("a");
    poll->add_options();
    poll->add_options()->set_optionname("b");
    cases.push_back({"poll without name", m, "POLL", R"({"pollMessage":{"options":["a","b"]}})"});
  }
  {
    e2e::Message m;
    m.mutable_pollcreationmessage()->set_name("q");
    cases.push_back(
        {"poll without options", m, "POLL", R"({"pollMessage":{"options":[],"question":"q"}})"});
  }
  {
    e2e::Message m;
    auto* reaction = m.mutable_reactionmessage();
    reaction->mutable_key()->set_id("M1");
    reaction->mutable_key()->set_fromme(false);
    reaction->mutable_key()->set_remotejid("1@s.whatsapp.net");
    cases.push_back({"reaction removed", m, "REACTION",
                     R"({"reactionMessage":{"key":{"fromMe":false,"id":"M1",)"
                     R"("remoteId":"1@s.whatsapp.net"},"text":""},"text":""})"});
  }
  {
    e2e::Message m;
    m.mutable_protocolmessage();
    cases.push_back({"protocol", m, "protocol", std::nullopt});
  }
  cases.push_back({"no content", e2e::Message(), "unknown", std::nullopt});
  {
    e2e::Message m;
    m.mutable_listmessage();
    cases.push_back({"list", m, "unknown", std::nullopt});
  }

  for (const Received& c : cases) {
    SCOPED_TRACE(c.name);
    MessageContent content = ExtractMessageContent(&c.message);
    EXPECT_EQ(content.type, c.type);
    EXPECT_EQ(content.document, c.document);
  }
  EXPECT_EQ(ExtractMessageContent(nullptr).type, "unknown");
}

TEST(ContentTest, SentDocumentsFollowFieldOrder) {
  struct Sent {
    std::string name;
    std::string type;
    SendContent content;
    std::string document;
  };
  const std::vector<Sent> cases = {
      {"text keeps only its text", "TEXT",
       SendTextContent{.text = "hi", .quoted_message_id = "Q", .link_preview = true},
       R"({"text":"hi"})"},
      {"location at zero has no coordinates", "LOCATION",
       SendLocationContent{.latitude = 0, .longitude = 0, .name = "x"},
       R"({"locationMessage":{"name":"x"}})"},
      {"contacts", "CONTACT",
       SendContactContent{.contacts = {{.full_name = "A", .phone_number = "1"},
                                       {.full_name = "B", .phone_number = "2", .email = "b@x"}}},
       R"({"contacts":[{"fullName":"A","phoneNumber":"1"},)"
       R"({"fullName":"B","phoneNumber":"2","email":"b@x"}]})"},
      {"poll", "POLL", SendPollContent{.name = "", .options = {}},
       R"({"pollMessage":{"question":"","options":[]}})"},
      {"reaction removal", "REACTION", SendReactionContent{.reaction = ""},
       R"({"reactionMessage":{"text":""}})"},
      {"reaction", "REACTION", SendReactionContent{.reaction = "+"},
       R"({"reactionMessage":{"text":"+"},"text":"+"})"},
      {"document", "DOCUMENT",
       SendDocumentContent{.media_url = "https://h/f", .file_name = "f.pdf", .mimetype = "a/b"},
       R"({"documentMessage":{"url":"https://h/f","mimetype":"a/b","fileName":"f.pdf"}})"},
      {"generic video", "VIDEO", SendMediaContent{.media_url = "u", .caption = "c"},
       R"({"videoMessage":{"url":"u","caption":"c"}})"},
      {"status", "STATUS", SendStatusContent{.type = "IMAGE", .content = "u", .caption = "c"},
       R"({"text":"u"})"},
      {"list", "LIST",
       SendListContent{.title = "t", .sections = {{.title = "s", .rows = {{.row_id = "r"}}}}},
       R"({"Title":"t","Description":"","ButtonText":"","FooterText":"","Sections":)"
       R"([{"Title":"s","Rows":[{"Title":"","Description":"","RowID":"r"}]}]})"},
  };
  for (const Sent& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = BuildPersistContent(c.type, c.content);
    ASSERT_TRUE(document) << document.error().text();
    EXPECT_EQ(*document, c.document);
  }

  auto forward = BuildPersistContent(
      "TEXT", SendForwardContent{.remote_id = "1@s.whatsapp.net", .message_id = "M"}, "fwd");
  ASSERT_TRUE(forward);
  EXPECT_EQ(*forward,
            R"({"text":"fwd","forward":true,"remoteId":"1@s.whatsapp.net","messageId":"M"})");

  auto audio_as_media = BuildPersistContent("AUDIO", SendMediaContent{.media_url = "u"});
  ASSERT_FALSE(audio_as_media);
  EXPECT_EQ(audio_as_media.error().text(), "unsupported media type: AUDIO");
}

TEST(ContentTest, AddressTexts) {
  EXPECT_EQ(StripJIDServer("5511:3@s.whatsapp.net"), "5511:3");
  EXPECT_EQ(StripJIDServer("plain"), "plain");
  for (const auto& [in, out] :
       std::vector<std::pair<std::string, std::string>>{{"5511:12@x", "5511@x"},
                                                        {"5511.1:12@x", "5511.1@x"},
                                                        {"5511:12", "5511"},
                                                        {"a@b:c", "a@b:c"},
                                                        {"5511@x", "5511@x"}}) {
    EXPECT_EQ(StripDeviceSuffix(in), out);
  }
  EXPECT_EQ(ParseOrBuildJID("+5511")->String(), "+5511@s.whatsapp.net");
  EXPECT_FALSE(ParseOrBuildJID("a@b@c"));
}

// A remote id that a request gives must name a chat a message can go to, or nothing is sent.
TEST(ContentTest, RemoteIdsNameAChatThatCanBeSentTo) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"4915550001", "4915550001@s.whatsapp.net"},
           {"4915550001@s.whatsapp.net", "4915550001@s.whatsapp.net"},
           {"4915550001:2@s.whatsapp.net", "4915550001:2@s.whatsapp.net"},
           {"88800100@lid", "88800100@lid"},
           {"120363040000000001@g.us", "120363040000000001@g.us"},
           {"4915550001-1600000000@g.us", "4915550001-1600000000@g.us"},
           {"status@broadcast", "status@broadcast"},
           {"120363000000000001@newsletter", "120363000000000001@newsletter"},
       }) {
    const auto jid = ParseRemoteID(in);
    ASSERT_TRUE(jid) << in << ": " << jid.error().text();
    EXPECT_EQ(jid->String(), out);
  }
  for (const std::string_view in :
       {"", "abc", "a@b", "@s.whatsapp.net", " @ ", "123@bogus.server", "+49 not a number",
        "+4915550001", "4915550001@c.us", "123@", "@", "a@b@c", "12-@g.us", "-12@g.us",
        "1-2-3@g.us", "abc@g.us", "sta tus@broadcast", "x@lid"}) {
    const auto jid = ParseRemoteID(in);
    ASSERT_FALSE(jid) << in;
    EXPECT_TRUE(jid.error().Is(kErrInvalidRemoteId)) << in;
    EXPECT_TRUE(jid.error().text().starts_with("invalid remote_id: ")) << jid.error().text();
  }
}

}  // namespace
}  // namespace ostrel::gateway::whatsapp
