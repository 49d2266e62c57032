/*
 * Builds transports layer by layer, runs them through HandleDecryptedArmadillo with recording
 * handlers, and checks what was dispatched and what outcome came back. TransportOf and
 * ApplicationWith make the input, and Receive plays the caller and returns a Received with all
 * that the handlers saw. The tests cover the version checks at each layer, payloads that decode
 * but hold nothing, and the rule that a sender key is stored before its message is dispatched.
 */
#include "tamsel/messaging/fb_message_receiver.h"

#include <gtest/gtest.h>

#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "tamsel/proto/codec.h"
#include "tamsel/proto/subprotocol.h"
#include "testing/support/assertions.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace ostrel::tamsel {
namespace {

using WAMsgApplication::MessageApplication;
using WAMsgTransport::MessageTransport;

// Wraps `inner` in an application payload envelope marked with `version`, which is the number
// DecodeArmadillo branches on: 2 for a MessageApplication, 3 for an Instagram-style payload.
// Results are dereferenced unchecked, so it is meant for input that encodes.
std::string TransportOf(const google::protobuf::Message& inner, int version) {
  MessageTransport transport;
  *transport.mutable_payload()->mutable_applicationpayload() = *WrapSubProtocol(inner, version);
  return *Encode(transport);
}

MessageApplication ApplicationWith(std::function<void(MessageApplication&)> fill) {
  MessageApplication application;
  fill(application);
  return application;
}

// What one Receive call produced: the outcome, the events in order of dispatch and, for each
// sender key offered, the chat and the key bytes.
struct Received {
  ArmadilloOutcome outcome;
  std::vector<events::FBMessage> events;
  std::vector<std::string> sender_keys;
};

// `key_stored`: whether the store takes the sender keys.
Received Receive(ByteView plaintext, bool in_group = false, bool key_stored = true) {
  Received received;
  MessageInfo info;
  // The chat and is_group have to agree, since the receiver looks only at is_group to decide
  // whether a sender key counts.
  info.source.chat =
      JID{.user = in_group ? "120363" : "2", .server = in_group ? "g.us" : "s.whatsapp.net"};
  info.source.sender = JID{.user = "2", .server = "s.whatsapp.net"};
  info.source.is_group = in_group;
  received.outcome = HandleDecryptedArmadillo(
      {}, info, plaintext, 1,
      {.dispatch =
           [&](const Event& event) {
             // std::get throws on another kind of event, so a wrongly typed dispatch fails the
             // test here.
             received.events.push_back(std::get<events::FBMessage>(event));
             return Handled::kTaken;
           },
       .sender_key =
           [&](const Context&, const JID& chat, const JID&, ByteView skdm) {
             // Recorded before the answer is given, so a refused key shows up in the list too.
             received.sender_keys.push_back(chat.String() + ":" + ToString(skdm));
             return key_stored;
           }},
      Logger());
  return received;
}

TEST(FBMessageReceiverTest, LayersAndVersions) {
  WAConsumerApplication::ConsumerApplication consumer;
  consumer.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("hi");
  const MessageApplication with_consumer = ApplicationWith([&](MessageApplication& app) {
    // ASSERT_OK leaves only the lambda on failure, not the test, and needs a function that returns
    // void; this is why the fill callback returns nothing.
    ASSERT_OK(subprotocol::Set(*app.mutable_payload()->mutable_subprotocol(), consumer));
  });
  const Received text = Receive(TransportOf(with_consumer, 2));
  ASSERT_EQ(text.events.size(), 1u);
  const auto& message = std::get<std::shared_ptr<const WAConsumerApplication::ConsumerApplication>>(
      text.events[0].message);
  EXPECT_EQ(message->payload().content().messagetext().text(), "hi");
  EXPECT_EQ(text.events[0].retry_count, 1);
  EXPECT_TRUE(text.events[0].transport);

  // A business envelope is kept as it came.
  const MessageApplication business = ApplicationWith([](MessageApplication& app) {
    auto& envelope = *app.mutable_payload()->mutable_subprotocol()->mutable_businessmessage();
    envelope.set_payload("raw");
    envelope.set_version(9);
  });
  const Received kept = Receive(TransportOf(business, 2));
  // Unsupported does not mean refused: the envelope arrives as an event with its bytes untouched.
  ASSERT_EQ(kept.events.size(), 1u);
  EXPECT_EQ(std::get<UnsupportedBusinessApplication>(kept.events[0].message).payload, "raw");

  // No payload: reported with its application layer and no message.
  const Received empty = Receive(TransportOf(MessageApplication(), 2));
  // One event, although there is no message: the application layer alone is enough to report.
  ASSERT_EQ(empty.events.size(), 1u);
  EXPECT_TRUE(empty.events[0].fb_application);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(empty.events[0].message));

  // An Instagram-style payload with nothing in it: decoded, not reported.
  const Received nothing =
      Receive(TransportOf(InstamadilloTransportPayload::TransportPayload(), 3));
  // This differs from the empty MessageApplication above, because an Instagram transport alone
  // does not make an event worth dispatching.
  EXPECT_TRUE(nothing.events.empty());
  EXPECT_FALSE(nothing.outcome.protobuf_failed);

  // What does not decode, or comes at the wrong version, is reported as such and dispatched never.
  const MessageApplication wrong_inner = ApplicationWith([&](MessageApplication& app) {
    *app.mutable_payload()->mutable_subprotocol()->mutable_consumermessage() =
        *WrapSubProtocol(consumer, 2);
  });
  MessageTransport unversioned;
  // Touching the envelope makes the payload present while the version stays unset. It reads as 0,
  // so this fails on the version rather than passing as a transport without payload.
  unversioned.mutable_payload()->mutable_applicationpayload()->set_payload("");
  // The second has envelope version 4. The third passes the outer check at 2 and fails one layer
  // further in, where the consumer message is wrapped at a version its decoder does not accept.
  for (const std::string& bad : {std::string("\xff\x01"), TransportOf(with_consumer, 4),
                                 TransportOf(wrong_inner, 2), *Encode(unversioned)}) {
    const Received refused = Receive(bad);
    EXPECT_TRUE(refused.outcome.protobuf_failed);
    EXPECT_TRUE(refused.events.empty());
  }
  EXPECT_EQ(test::ErrorText(DecodeArmadillo(TransportOf(with_consumer, 4))),
            "unsupported subprotocol version 4 in MessageTransport");
  EXPECT_TRUE(test::FailsWith(DecodeArmadillo(*Encode(unversioned)), kErrUnsupportedVersion));
  // A sub-protocol envelope with no member set names what it found.
  const MessageApplication no_member = ApplicationWith(
      [](MessageApplication& app) { app.mutable_payload()->mutable_subprotocol(); });
  // mutable_subprotocol selects the sub-protocol branch but sets no member inside it, so
  // DecodeSubProtocol reaches its default case and finds no field to name.
  EXPECT_TRUE(test::ErrorText(DecodeArmadillo(TransportOf(no_member, 2)))
                  .ends_with("unsupported subprotocol type: none"))
      << test::ErrorText(DecodeArmadillo(TransportOf(no_member, 2)));
}

TEST(FBMessageReceiverTest, SenderKeysCountOnlyInGroups) {
  MessageTransport transport;
  auto& skdm = *transport.mutable_protocol()->mutable_ancillary()->mutable_skdm();
  // The receiver does not read this id; the chat that the handler sees comes from the message
  // info.
  skdm.set_groupid("120363@g.us");
  skdm.set_axolotlsenderkeydistributionmessage("key");
  const std::string bytes = *Encode(transport);
  const Received group = Receive(bytes, /*in_group=*/true);
  EXPECT_EQ(group.sender_keys, std::vector<std::string>{"120363@g.us:key"});
  // The transport has no payload, so there is nothing to dispatch once the key is stored, and the
  // message still counts as taken.
  EXPECT_TRUE(group.events.empty());
  EXPECT_FALSE(group.outcome.protobuf_failed);
  EXPECT_EQ(group.outcome.handled, Handled::kTaken);
  // The same bytes in a direct chat: the key is not handed to the handler.
  EXPECT_TRUE(Receive(bytes).sender_keys.empty());
}

// A group message whose sender key cannot be stored is to come again: nothing of it is dispatched
// now, so that it is dispatched once, when it comes again.
TEST(FBMessageReceiverTest, AGroupMessageWhoseSenderKeyCannotBeStoredIsNotDispatched) {
  WAConsumerApplication::ConsumerApplication consumer;
  consumer.mutable_payload()->mutable_content()->mutable_messagetext()->set_text("hi");
  const MessageApplication app = ApplicationWith([&](MessageApplication& app) {
    ASSERT_OK(subprotocol::Set(*app.mutable_payload()->mutable_subprotocol(), consumer));
  });
  // TransportOf returns encoded bytes, so they are decoded again to add the sender key beside the
  // payload. Both must sit in one message for the test to show that the refused key holds back the
  // text.
  MessageTransport transport = *Decode<MessageTransport>(ToBytes(TransportOf(app, 2)));
  transport.mutable_protocol()
      ->mutable_ancillary()
      ->mutable_skdm()
      ->set_axolotlsenderkeydistributionmessage("key");
  const std::string bytes = *Encode(transport);
  const Received refused = Receive(bytes, /*in_group=*/true, /*key_stored=*/false);
  EXPECT_TRUE(refused.events.empty());
  EXPECT_EQ(refused.outcome.handled, Handled::kNotStored);
  // The same bytes again, now with a store that takes the key, stand for the message coming a
  // second time: it is dispatched once.
  const Received taken = Receive(bytes, /*in_group=*/true);
  EXPECT_EQ(taken.events.size(), 1u);
  EXPECT_EQ(taken.outcome.handled, Handled::kTaken);
}

}  // namespace
}  // namespace ostrel::tamsel
