#include "tamsel/media/media_retry.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/random.h"
#include "tamsel/connection/errors.h"
#include "tamsel/crypto/cipher.h"
#include "tamsel/proto/codec.h"
#include "testing/support/assertions.h"
#include "testing/support/log_capture.h"
#include "waMmsRetry/WAMmsRetry.pb.h"

namespace ostrel::tamsel {
namespace {

class FakeLink final : public MediaRetryLink {
 public:
  Result<void> SendNode(const Context&, const Node& node) override {
    sent.push_back(node);
    return {};
  }
  JID OwnID() const override { return own; }
  void DispatchMediaRetry(const MediaRetry& event) override { events.push_back(event); }

  JID own = Must(ParseJID("111.0:7@s.whatsapp.net"));
  std::vector<Node> sent;
  std::vector<MediaRetry> events;

 private:
  static JID Must(Result<JID> jid) { return *jid; }
};

MessageInfo Info(std::string id, MessageSource source) {
  return {.source = std::move(source), .id = std::move(id)};
}

std::string Decrypt(ByteView media_key, const Node& receipt) {
  const std::string id = std::get<std::string>(receipt.attrs.at("id"));
  const Bytes key = HkdfSha256(media_key, {}, "WhatsApp Media Retry Notification", 32);
  const auto plaintext =
      gcmutil::Decrypt(key, *receipt.GetChildByTag({"encrypt", "enc_iv"}).BytesContent(),
                       *receipt.GetChildByTag({"encrypt", "enc_p"}).BytesContent(), id);
  if (!plaintext) return "(" + plaintext.error().text() + ")";
  return Decode<WAMmsRetry::ServerErrorReceipt>(*plaintext)->stanzaid();
}

TEST(MediaRetryTest, ReceiptDecryptsToItsMessageId) {
  FakeLink link;
  const Bytes media_key = RandomBytes(32);
  const JID group = *ParseJID("123-456@g.us");
  const JID sender = *ParseJID("222@s.whatsapp.net");
  ASSERT_OK(SendMediaRetryReceipt(
      {}, link, Info("MSG1", {.chat = group, .sender = sender, .is_group = true}), media_key));
  ASSERT_OK(SendMediaRetryReceipt(
      {}, link, Info("MSG1", {.chat = sender, .sender = sender, .is_from_me = true}), media_key));
  ASSERT_EQ(link.sent.size(), 2u);
  for (const Node& receipt : link.sent) {
    EXPECT_EQ(receipt.tag, "receipt");
    EXPECT_EQ(std::get<JID>(receipt.attrs.at("to")).String(), "111@s.whatsapp.net");
    EXPECT_EQ(std::get<std::string>(receipt.attrs.at("type")), "server-error");
    EXPECT_EQ(Decrypt(media_key, receipt), "MSG1");
  }
  EXPECT_NE(link.sent[0].GetChildByTag({"encrypt", "enc_iv"}).BytesContent()->size(), 0u);
  EXPECT_NE(link.sent[0].GetChildByTag({"encrypt"}), link.sent[1].GetChildByTag({"encrypt"}));
  const Node& in_group = link.sent[0].GetChildByTag({"rmr"});
  EXPECT_EQ(std::get<JID>(in_group.attrs.at("participant")), sender);
  EXPECT_EQ(std::get<bool>(in_group.attrs.at("from_me")), false);
  EXPECT_FALSE(link.sent[1].GetChildByTag({"rmr"}).attrs.contains("participant"));

  link.own = {};
  EXPECT_TRUE(test::FailsWith(
      SendMediaRetryReceipt({}, link, Info("MSG2", {.chat = sender, .sender = sender}), media_key),
      kErrNotLoggedIn));
  EXPECT_EQ(link.sent.size(), 2u);
}

Node Notification(AttrMap attrs, std::vector<Node> children) {
  return MakeNode("notification", std::move(attrs), std::move(children));
}

TEST(MediaRetryTest, NotificationsBecomeEventsOrWarnings) {
  const AttrMap attrs{{"t", "1700000000"}, {"id", "MSG1"}, {"type", "mediaretry"}};
  const JID chat = *ParseJID("222@s.whatsapp.net");
  const Node rmr = MakeNode("rmr", {{"jid", chat}, {"from_me", "true"}});
  const Node encrypt = MakeNode(
      "encrypt", {},
      std::vector<Node>{MakeNode("enc_p", {}, Bytes{1, 2}), MakeNode("enc_iv", {}, Bytes{3})});

  auto answer = ParseMediaRetryNotification(Notification(attrs, {rmr, encrypt}));
  ASSERT_OK(answer);
  EXPECT_EQ(answer->ciphertext, (Bytes{1, 2}));
  EXPECT_EQ(answer->iv, Bytes{3});
  EXPECT_EQ(answer->timestamp, Time::FromUnix(1'700'000'000));
  EXPECT_TRUE(answer->from_me);
  EXPECT_EQ(answer->chat_id, chat);
  EXPECT_TRUE(answer->sender_id.IsEmpty());
  EXPECT_FALSE(answer->error);

  auto failure = ParseMediaRetryNotification(
      Notification(attrs, {rmr, encrypt, MakeNode("error", {{"code", "2"}})}));
  ASSERT_OK(failure);
  ASSERT_TRUE(failure->error);
  EXPECT_EQ(failure->error->code, 2);
  EXPECT_TRUE(failure->ciphertext.empty());
  EXPECT_EQ(
      ParseMediaRetryNotification(Notification(attrs, {rmr, MakeNode("error", {{"code", "x"}})}))
          ->error->code,
      0);

  const struct {
    Node node;
    std::string error;
  } malformed[] = {
      {Notification(attrs, {rmr, MakeNode("encrypt", {},
                                          std::vector<Node>{MakeNode("enc_p", {}, Bytes{1})})}),
       "missing <enc_iv> element in retry notification MSG1"},
      {Notification(attrs, {encrypt}), "missing <rmr> element in retry notification"},
      {Notification({{"id", "MSG1"}}, {rmr, encrypt}), "didn't find required attribute 't'"},
      {Notification(attrs, {MakeNode("rmr", {{"jid", chat}}), encrypt}),
       "missing attributes in <rmr> tag"},
  };
  test::LogCapture log;
  FakeLink link;
  for (const auto& [node, error] : malformed) {
    const auto parsed = ParseMediaRetryNotification(node);
    EXPECT_TRUE(test::ErrorText(parsed).contains(error)) << test::ErrorText(parsed);
    HandleMediaRetryNotification(link, log.logger(), node);
  }
  EXPECT_TRUE(link.events.empty());
  EXPECT_TRUE(log.Contains("Failed to parse media retry notification"));
  HandleMediaRetryNotification(link, log.logger(), Notification(attrs, {rmr, encrypt}));
  EXPECT_EQ(link.events.size(), 1u);
}

}  // namespace
}  // namespace ostrel::tamsel
