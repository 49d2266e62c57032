/*
 * Runs send requests through a real MessageBuilder and checks the protobuf fields or the error
 * that comes back. A fake channel stands in for the live one and a local HTTP server supplies
 * media, so a media request goes from its address through the fetch to the fake's upload record.
 * Reactions and forwards look up messages that a test must have stored in the fake beforehand.
 * GoogleTest makes a new fixture for each test, but uploads add up within one, so the counts
 * checked depend on the order of the builds before them. The signature table at the end calls the
 * sniffer directly.
 */
#include "gateway/whatsapp/builders.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "gateway/whatsapp/sniff.h"
#include "testing/support/assertions.h"
#include "testing/support/http_test_server.h"
#include "testing/support/must.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace ostrel::gateway::whatsapp {
namespace {

using test::ErrorText;
using test::Must;

// The eight bytes of the PNG signature and four of filler. The explicit length must match the
// literal, because tests compare this size with the reported file length.
const std::string kPng("\x89PNG\r\n\x1A\n....", 12);

// Records uploads, and answers lookups of stored messages from a map.
class FakeEnvironment final : public BuildEnvironment {
 public:
  Result<tamsel::UploadResponse> Upload(const Context&, ByteView data,
                                        tamsel::MediaType type) override {
    // The upload is recorded before the refusal below, so an empty list proves that Upload was
    // never called, not merely that it failed.
    std::lock_guard lock(mutex);
    uploads.push_back({ostrel::ToString(data), type});
    if (fail_upload) return Fail("upload refused");
    return tamsel::UploadResponse{.url = "https://mmg/enc",
                                  .direct_path = "/v/enc",
                                  .media_key = {1, 2},
                                  .file_length = data.size()};
  }
  tamsel::OwnAddresses Own() const override { return own; }
  Result<std::optional<StoredMessage>> FindMessage(const Context&, std::string_view chat,
                                                   std::string_view id) override {
    auto it = stored.find(std::string(chat) + "/" + std::string(id));
    if (it == stored.end()) return std::nullopt;
    return it->second;
  }
  // A fixed clock, so that a reaction's timestamp can be compared exactly.
  Time Now() const override { return Time::FromUnixMillis(1'700'000'000'000); }

  // Guards uploads while Upload appends. The tests read the list without it, after Build has
  // returned.
  std::mutex mutex;
  std::vector<std::pair<std::string, tamsel::MediaType>> uploads;
  // Makes later uploads fail; they still appear in the list.
  bool fail_upload = false;
  tamsel::OwnAddresses own{.id = Must(tamsel::ParseJID("100:7@s.whatsapp.net")),
                           .lid = Must(tamsel::ParseJID("900@lid"))};
  std::map<std::string, StoredMessage> stored;
};

class BuildersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = Must(test::HttpTestServer::Start([](const test::HttpRequestSeen& request) {
      if (request.target == "/photo.png") return test::HttpReply{.body = kPng};
      // Three bytes that match no signature, so the type in the built message shows what each
      // media kind falls back to.
      if (request.target == "/blob") return test::HttpReply{.body = "\x01\x02\x03"};
      // Twice the 1024 byte limit that Build sets below.
      if (request.target == "/big") return test::HttpReply{.body = std::string(2048, 'x')};
      if (request.target == "/empty") return test::HttpReply{.status = 204};
      if (request.target == "/nothing") return test::HttpReply{};
      // The first address is plain HTTP; only the redirect leads to another scheme, so the check
      // has to cover redirect targets as well.
      if (request.target == "/to-file") {
        return test::HttpReply{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}};
      }
      return test::HttpReply{.status = 404};
    }));
  }

  Result<BuiltMessage> Build(std::string_view type, const SendContent& content) {
    // The builder is made anew for each call but keeps a reference to the fixture's environment,
    // so stored messages, uploads and the failure switch carry over from one call to the next.
    MessageBuilder builder(environment, http::Client({.proxy = ""}), {.max_bytes = 1024});
    return builder.Build(Context(), type, content);
  }

  FakeEnvironment environment;
  std::unique_ptr<test::HttpTestServer> server;
};

TEST_F(BuildersTest, TextIsPlainUnlessItQuotes) {
  // Asking for a link preview is not enough to change the message form: the text still goes out as
  // a bare conversation.
  auto plain = Must(Build("TEXT", SendTextContent{.text = "hi", .link_preview = true}));
  EXPECT_EQ(plain.message->conversation(), "hi");
  EXPECT_FALSE(plain.message->has_extendedtextmessage());

  // Nothing is stored under Q1, and the reply is built all the same. It names the quoted id and
  // leaves the author and the quoted content unset rather than filling them with empty values.
  auto reply = Must(Build("TEXT", SendTextContent{.text = "hi", .quoted_message_id = "Q1"}));
  EXPECT_EQ(reply.message->extendedtextmessage().text(), "hi");
  EXPECT_EQ(reply.message->extendedtextmessage().contextinfo().stanzaid(), "Q1");
  EXPECT_FALSE(reply.message->extendedtextmessage().contextinfo().has_participant());
  EXPECT_FALSE(reply.message->extendedtextmessage().contextinfo().has_quotedmessage());
}

TEST_F(BuildersTest, MediaIsFetchedTypedAndUploaded) {
  auto image = Must(Build("IMAGE", SendImageContent{.media_url = server->Url("/photo.png"),
                                                    .caption = "c",
                                                    .mentioned = {"1@s.whatsapp.net"}}));
  // Neither the request nor the server's reply names a type here.
  EXPECT_EQ(image.message->imagemessage().mimetype(), "image/png");
  EXPECT_EQ(image.message->imagemessage().url(), "https://mmg/enc");
  EXPECT_EQ(image.message->imagemessage().directpath(), "/v/enc");
  EXPECT_EQ(image.message->imagemessage().filelength(), kPng.size());
  EXPECT_EQ(image.message->imagemessage().caption(), "c");
  EXPECT_EQ(image.message->imagemessage().contextinfo().mentionedjid(0), "1@s.whatsapp.net");

  // A data URL gives the same bytes as the server did, without a request.
  int before = server->connections();
  auto same = Must(Build(
      "IMAGE", SendImageContent{
                   .media_url = "data:image/png;base64," +
                                Base64(ByteView(reinterpret_cast<const std::uint8_t*>(kPng.data()),
                                                kPng.size()))}));
  EXPECT_EQ(server->connections(), before);
  // Stops the test unless both uploads are there, since the next line indexes them.
  ASSERT_EQ(environment.uploads.size(), 2u);
  EXPECT_EQ(environment.uploads[0].first, environment.uploads[1].first);

  struct Case {
    SendContent content;
    std::string mimetype;
  };
  const std::string blob = server->Url("/blob");
  // The first three rows send the same unknown bytes: video and audio fall back to a playable
  // type, an image to the general one. A sticker is labelled image/webp even though its bytes are
  // PNG, and a type given in the request wins over the one found in the bytes.
  const std::vector<Case> cases = {
      {SendVideoContent{.media_url = blob}, "video/mp4"},
      {SendAudioContent{.media_url = blob}, "audio/ogg; codecs=opus"},
      {SendImageContent{.media_url = blob}, "application/octet-stream"},
      {SendStickerContent{.media_url = server->Url("/photo.png")}, "image/webp"},
      {SendDocumentContent{.media_url = server->Url("/photo.png"), .mimetype = "x/kept"}, "x/kept"},
  };
  for (const Case& c : cases) {
    // The message type is empty because these contents name their own kind; only the generic media
    // request needs it.
    auto built = Must(Build("", c.content));
    const auto& m = *built.message;
    // An unset submessage reads as an empty default, so a message of an unexpected kind ends at
    // the document branch with an empty type and fails the comparison.
    std::string mimetype = m.has_videomessage()     ? m.videomessage().mimetype()
                           : m.has_audiomessage()   ? m.audiomessage().mimetype()
                           : m.has_imagemessage()   ? m.imagemessage().mimetype()
                           : m.has_stickermessage() ? m.stickermessage().mimetype()
                                                    : m.documentmessage().mimetype();
    EXPECT_EQ(mimetype, c.mimetype);
  }
  EXPECT_FALSE(Must(Build("", SendAudioContent{.media_url = blob})).message->audiomessage().ptt());
}

TEST_F(BuildersTest, UnsafeOrFailedMediaSendsNothing) {
  struct Case {
    std::string url;
    std::string error;
  };
  // The expected errors are prefixes, as the text may go on with detail from the layer below. The
  // last row carries 2000 decoded bytes against a limit of 1024, so the limit holds for data URLs
  // too, not just for downloads.
  const std::vector<Case> cases = {
      {"file:///etc/passwd", "failed to download image: failed to create request"},
      {server->Url("/to-file"), "failed to download image"},
      {server->Url("/big"), "failed to download image: failed to download media"},
      {server->Url("/empty"), "failed to download image: media download returned status 204"},
      // No media at all, from a host or in the address.
      {server->Url("/nothing"), "failed to download image: media download returned no bytes"},
      {"data:,", "failed to download image: the data URL carries no media"},
      {"DATA:image/png;base64,", "failed to download image: the data URL carries no media"},
      {"data:text/plain;base64",
       "failed to download image: invalid data URL: missing comma separator"},
      {"data:;base64,%%%", "failed to download image: invalid base64 data URL payload"},
      {"data:,%zz", "failed to download image: invalid url-encoded data URL payload"},
      {"data:," + std::string(2000, 'a'),
       "failed to download image: media is larger than 1024 bytes"},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters so that the 2000 byte address does not flood a failure report.
    SCOPED_TRACE(c.url.substr(0, 40));
    auto built = Build("IMAGE", SendImageContent{.media_url = c.url});
    EXPECT_TRUE(ErrorText(built).starts_with(c.error)) << ErrorText(built);
  }
  EXPECT_TRUE(environment.uploads.empty());
  // The kind of the error must survive the added "failed to download image" text, so that callers
  // can test for it without parsing the message.
  EXPECT_TRUE(Build("IMAGE", SendImageContent{.media_url = server->Url("/big")})
                  .error()
                  .Is(http::kErrTooLarge));
  // An address that leads to a scheme never fetched is the caller's, directly or by a redirect.
  for (const std::string& address : {std::string("file:///etc/passwd"), server->Url("/to-file")}) {
    EXPECT_TRUE(test::FailsWith(Build("IMAGE", SendImageContent{.media_url = address}),
                                kErrInvalidMediaAddress))
        << address;
  }

  // Set only after the check for no uploads, because a refused upload is recorded too and would
  // break it.
  environment.fail_upload = true;
  EXPECT_EQ(ErrorText(Build("", SendStickerContent{.media_url = server->Url("/blob")})),
            "failed to upload sticker: upload refused");
}

TEST_F(BuildersTest, ContactsLocationsListsAndButtons) {
  // The name holds a real line break followed by what looks like an EMAIL field. It must come out
  // as a backslash and an "n" inside the FN line, leaving the card with one name and no email.
  auto one =
      Must(Build("CONTACT", SendContactContent{.contacts = {{.full_name = "Ann\nEMAIL:x@evil",
                                                             .phone_number = "5511"}}}));
  // Organization and email are empty here and get no line at all. The number appears bare after
  // waid= and with a plus sign as the value, and no line break follows END:VCARD.
  EXPECT_EQ(one.message->contactmessage().vcard(),
            "BEGIN:VCARD\nVERSION:3.0\nFN:Ann\\nEMAIL:x@evil\n"
            "TEL;type=CELL;type=VOICE;waid=5511:+5511\nEND:VCARD");
  // From two contacts on, the message is an array with a counted display name; a single contact
  // goes out as a plain contact message.
  auto two = Must(
      Build("CONTACT", SendContactContent{.contacts = {{.full_name = "A"}, {.full_name = "B"}}}));
  EXPECT_EQ(two.message->contactsarraymessage().displayname(), "2 contacts");
  EXPECT_EQ(two.message->contactsarraymessage().contacts_size(), 2);
  EXPECT_EQ(ErrorText(Build("CONTACT", SendContactContent{})), "no contacts provided");
  EXPECT_EQ(BuildVCardFromInfo("A", "1", "Org", "a@b"),
            "BEGIN:VCARD\nVERSION:3.0\nFN:A\nTEL;type=CELL;type=VOICE;waid=1:+1\nORG:Org\n"
            "EMAIL:a@b\nEND:VCARD");

  // The coordinates are present even when the request leaves them untouched, while an absent name
  // stays unset. The has_ checks matter, since the plain getters return the same default either
  // way.
  auto location = Must(Build("LOCATION", SendLocationContent{}));
  EXPECT_TRUE(location.message->locationmessage().has_degreeslatitude());
  EXPECT_TRUE(location.message->locationmessage().has_degreeslongitude());
  EXPECT_FALSE(location.message->locationmessage().has_name());

  auto list = Must(Build("LIST", SendListContent{.sections = {{.rows = {{.row_id = "r"}}}}}));
  EXPECT_EQ(list.message->listmessage().listtype(), 1);
  // An empty title is still written, unlike the empty footer and row description, which are left
  // out.
  EXPECT_TRUE(list.message->listmessage().has_title());
  EXPECT_FALSE(list.message->listmessage().has_footertext());
  EXPECT_FALSE(list.message->listmessage().sections(0).rows(0).has_description());

  auto buttons = Must(Build("BUTTON", SendButtonContent{.buttons = {{"b1", "Yes"}}}));
  EXPECT_EQ(buttons.message->buttonsmessage().headertype(), 2);
  EXPECT_FALSE(buttons.message->buttonsmessage().has_text());
  EXPECT_EQ(buttons.message->buttonsmessage().buttons(0).buttontext().displaytext(), "Yes");

  // The generic media request does not accept every kind: audio has to come as its own content
  // type.
  EXPECT_EQ(ErrorText(Build("AUDIO", SendMediaContent{})), "unsupported media type: AUDIO");
}

TEST_F(BuildersTest, StatusColoursAndFonts) {
  struct Case {
    std::string colour;
    std::string font;
    std::uint32_t argb;
    int font_value;
  };
  // The length is judged before the digits are read. "12345" has five characters and gives the
  // default, whereas "#zzzzzz" has six, yields no digits and becomes opaque black. "1b87zz" stops
  // after four digits, so the value is 0x1B87 with full opacity added: 0xFF001B87. With eight
  // digits the first two are the opacity. Font names are case-sensitive, and an unknown one gives
  // 0.
  const std::vector<Case> cases = {
      {"", "", 0xFF1B8755, 0},
      {"#000000", "SYSTEM_BOLD", 0xFF000000, 6},
      {"12345", "system_bold", 0xFF1B8755, 0},
      {"80FF0000", "COURIERPRIME_BOLD", 0x80FF0000, 10},
      {"#zzzzzz", "FB_SCRIPT", 0xFF000000, 2},
      {"1b87zz", "", 0xFF001B87, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colour + "/" + c.font);
    auto built = Must(
        Build("STATUS",
              SendStatusContent{
                  .type = "TEXT", .content = "hi", .background_color = c.colour, .font = c.font}));
    EXPECT_EQ(built.message->extendedtextmessage().backgroundargb(), c.argb);
    EXPECT_EQ(built.message->extendedtextmessage().font(), c.font_value);
  }
  EXPECT_EQ(ErrorText(Build("STATUS", SendStatusContent{.type = "DOCUMENT"})),
            "unsupported status type: DOCUMENT");
}

TEST_F(BuildersTest, ReactionsNameTheRealAuthor) {
  auto own = Must(Build(
      "REACTION", SendReactionContent{.key = {.remote_id = "200", .from_me = true, .id = "M1"},
                                      .reaction = "+"}));
  EXPECT_TRUE(own.message->reactionmessage().key().fromme());
  EXPECT_EQ(own.message->reactionmessage().key().remotejid(), "200@s.whatsapp.net");
  EXPECT_EQ(own.message->reactionmessage().sendertimestampms(), 1'700'000'000'000);

  // No message is stored yet, so a reaction in a direct chat needs no lookup to succeed, and it
  // names no participant.
  auto theirs = Must(Build(
      "REACTION", SendReactionContent{.key = {.remote_id = "200", .from_me = false, .id = "M1"}}));
  EXPECT_FALSE(theirs.message->reactionmessage().key().fromme());
  EXPECT_FALSE(theirs.message->reactionmessage().key().has_participant());
  EXPECT_EQ(theirs.message->reactionmessage().text(), "");

  // In a group the author is the stored sender, never the group.
  environment.stored["120363001@g.us/M2"] = {.content = R"({"text":"x"})",
                                             .sender_remote_id = "300@s.whatsapp.net"};
  auto group =
      Must(Build("REACTION", SendReactionContent{.key = {.remote_id = "120363001@g.us", .id = "M2"},
                                                 .reaction = "!"}));
  EXPECT_EQ(group.message->reactionmessage().key().participant(), "300@s.whatsapp.net");
  // M3 is not stored, so its author is unknown and the build fails instead of sending a key
  // without a participant.
  EXPECT_TRUE(test::FailsWith(
      Build("REACTION", SendReactionContent{.key = {.remote_id = "120363001@g.us", .id = "M3"}}),
      kErrMessageUnknown));
  EXPECT_TRUE(test::FailsWith(Build("REACTION", SendReactionContent{.key = {.remote_id = "a@b@c"}}),
                              kErrInvalidRemoteId));
}

// A forward sends a stored text again, or media that this channel sent, fetched once more from the
// address of their send; what it does not hold (a contact's media, the platform's copy of media
// sent from another device) is refused as such, and so is a message it has no record of.
TEST_F(BuildersTest, AForwardCarriesTheStoredTextOrTheMediaThisChannelSent) {
  environment.stored["200@s.whatsapp.net/M1"] = {.content = R"({"text":"hello"})"};
  // The request's type is "TEXT" in all these forwards, also for the image and the document: the
  // stored content decides what is built. Even a plain text takes the extended form here, because
  // the forwarded mark sits in its context info.
  auto forward = Must(Build("TEXT", SendForwardContent{.remote_id = "200", .message_id = "M1"}));
  EXPECT_EQ(forward.forwarded_text, "hello");
  EXPECT_EQ(forward.message->extendedtextmessage().text(), "hello");
  EXPECT_TRUE(forward.message->extendedtextmessage().contextinfo().isforwarded());

  // The doubled braces are fmt's escape for single ones; only the "{}" after "url" is filled in.
  environment.stored["200@s.whatsapp.net/IMG"] = {
      .content = fmt::format(R"({{"imageMessage":{{"url":"{}","caption":"c"}}}})",
                             server->Url("/photo.png")),
      .sent = true};
  // A stored data URL can be forwarded as well. Its payload decodes to the bytes 1, 2 and 3, which
  // the upload check below expects.
  environment.stored["200@s.whatsapp.net/DOC"] = {
      .content = R"({"documentMessage":{"url":"data:;base64,AQID","fileName":"a.bin"}})",
      .sent = true};
  auto image = Must(Build("TEXT", SendForwardContent{.remote_id = "200", .message_id = "IMG"}));
  EXPECT_EQ(image.message->imagemessage().mimetype(), "image/png");
  EXPECT_EQ(image.message->imagemessage().caption(), "c");
  EXPECT_TRUE(image.message->imagemessage().contextinfo().isforwarded());
  EXPECT_EQ(image.forwarded_text, "c");
  auto document = Must(Build("TEXT", SendForwardContent{.remote_id = "200", .message_id = "DOC"}));
  EXPECT_EQ(document.message->documentmessage().filename(), "a.bin");
  EXPECT_TRUE(document.message->documentmessage().contextinfo().isforwarded());
  ASSERT_EQ(environment.uploads.size(), 2u);
  EXPECT_EQ(environment.uploads[0].first, kPng);
  EXPECT_EQ(environment.uploads[1].first, "\x01\x02\x03");

  const std::string contacts =
      R"({"imageMessage":{"url":"https://mmg/enc","mimetype":"image/png"}})";
  environment.stored["200@s.whatsapp.net/THEIRS"] = {.content = contacts};
  // Marked as sent, just like IMG, so that flag alone does not make a medium forwardable. The
  // content differs: it carries a file length beside the platform's own address.
  environment.stored["200@s.whatsapp.net/PHONE"] = {
      .content = R"({"imageMessage":{"fileLength":12,"url":"https://mmg/enc"}})", .sent = true};
  environment.stored["200@s.whatsapp.net/POLL"] = {.content = R"({"pollMessage":{}})",
                                                   .sent = true};
  for (const std::string id : {"THEIRS", "PHONE", "POLL"}) {
    EXPECT_TRUE(
        test::FailsWith(Build("TEXT", SendForwardContent{.remote_id = "200", .message_id = id}),
                        kErrNotForwardable))
        << id;
  }
  // Still the two uploads from the successful forwards, so the refusals came before anything was
  // uploaded.
  EXPECT_EQ(environment.uploads.size(), 2u);
  EXPECT_TRUE(
      test::FailsWith(Build("TEXT", SendForwardContent{.remote_id = "200", .message_id = "M9"}),
                      kErrMessageUnknown));
}

TEST(SniffTest, SignatureTable) {
  struct Case {
    std::string bytes;
    std::string_view type;
  };
  // Rows with a NUL byte give their length, since a string built from the bare literal would end
  // at the first NUL. The MP4 literal is split after \x18 because the "f" of "ftyp" is a
  // hexadecimal digit and would join the escape; 0x18 is 24, the full length of that sample. WebP
  // and WAVE both begin with RIFF and differ only from the ninth byte on. Leading white space does
  // not hide HTML, and bytes that fit nothing give text/plain or application/octet-stream
  // depending on whether they read as text.
  const std::vector<Case> cases = {
      {" \n<html><body>", "text/html"},
      {"<?xml version", "text/xml"},
      {"%PDF-1.7", "application/pdf"},
      {"GIF89a....", "image/gif"},
      {std::string("\xFF\xD8\xFF\xE0", 4), "image/jpeg"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "audio/wave"},
      {std::string("OggS\0\x02", 6), "application/ogg"},
      {std::string("\0\0\0\x18"
                   "ftypmp42\0\0\0\0isommp41",
                   24),
       "video/mp4"},
      {std::string("\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm", 16), "video/webm"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {"just words", "text/plain"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SniffMediaType(
                  ByteView(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size())),
              c.type)
        << c.bytes;
  }
}

}  // namespace
}  // namespace ostrel::gateway::whatsapp
