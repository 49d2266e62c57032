#include "gateway/channel/send_usecases.h"

#include <gtest/gtest.h>

#include <functional>

#include "gateway/channel/fixture_test.h"

namespace ostrel::gateway {
namespace {

template <typename T>
Result<void> Done(const Result<T>& result) {
  if (!result) return Fail(result.error());
  return {};
}

class SendTest : public ChannelFixture {
 protected:
  void SetUp() override { id_ = ConnectedChannel(); }

  FakeChannel& Live() { return *factory_.Last(); }

  std::string id_;
};

TEST_F(SendTest, EverySendReachesTheChannelWithItsTypeAndContent) {
  const struct Case {
    std::string_view name;
    std::function<Result<void>(const std::string& id)> send;
    std::string_view type;
    std::string_view to;
    std::function<bool(const SendContent&)> content;
  } cases[] = {
      {"text",
       [&](const std::string& id) {
         return Done(use_cases_.send_text.Execute(
             {}, {.channel_id = id, .remote_id = "155", .text = "hi"}));
       },
       "TEXT", "155",
       [](const SendContent& c) {
         return std::get<SendTextContent>(c).text == "hi" &&
                !std::get<SendTextContent>(c).link_preview;
       }},
      {"link",
       [&](const std::string& id) {
         return Done(use_cases_.send_link.Execute(
             {}, {.channel_id = id, .remote_id = "155", .url = "https://a.b"}));
       },
       "TEXT", "155",
       [](const SendContent& c) {
         return std::get<SendTextContent>(c).text == "https://a.b" &&
                std::get<SendTextContent>(c).link_preview;
       }},
      {"file",
       [&](const std::string& id) {
         return Done(use_cases_.send_file.Execute(
             {},
             {.channel_id = id, .remote_id = "155", .media_url = "https://f", .mime_type = "a/b"}));
       },
       "DOCUMENT", "155",
       [](const SendContent& c) { return std::get<SendDocumentContent>(c).mimetype == "a/b"; }},
      {"status",
       [&](const std::string& id) {
         return Done(use_cases_.send_status.Execute(
             {}, {.channel_id = id, .status_type = "TEXT", .content = "up"}));
       },
       "STATUS", "status@broadcast",
       [](const SendContent& c) { return std::get<SendStatusContent>(c).content == "up"; }},
      {"media",
       [&](const std::string& id) {
         return Done(use_cases_.send_media.Execute({}, {.channel_id = id,
                                                        .remote_id = "155",
                                                        .media_type = "VIDEO",
                                                        .media_url = "https://v"}));
       },
       "VIDEO", "155",
       [](const SendContent& c) { return std::get<SendMediaContent>(c).media_url == "https://v"; }},
      {"reaction",
       [&](const std::string& id) {
         return Done(use_cases_.send_reaction.Execute({}, {.channel_id = id,
                                                           .remote_id = "155",
                                                           .message_id = "M1",
                                                           .from_me = true,
                                                           .reaction = "+"}));
       },
       "REACTION", "155",
       [](const SendContent& c) {
         const auto& key = std::get<SendReactionContent>(c).key;
         return key.remote_id == "155" && key.id == "M1" && key.from_me;
       }},
      {"forward",
       [&](const std::string& id) {
         return Done(use_cases_.forward_message.Execute({}, {.channel_id = id,
                                                             .remote_id = "155",
                                                             .source_remote_id = "156",
                                                             .message_id = "M2"}));
       },
       "TEXT", "155",
       [](const SendContent& c) { return std::get<SendForwardContent>(c).remote_id == "156"; }},
      {"list",
       [&](const std::string& id) {
         return Done(use_cases_.send_list.Execute(
             {},
             {.channel_id = id,
              .remote_id = "155",
              .title = "t",
              .sections = std::vector<ListSection>{{"s", std::vector<ListRow>{{"r", "", "1"}}}}}));
       },
       "LIST", "155",
       [](const SendContent& c) {
         return std::get<SendListContent>(c).sections.at(0).rows.at(0).row_id == "1";
       }},
      {"poll",
       [&](const std::string& id) {
         return Done(
             use_cases_.send_poll.Execute({}, {.channel_id = id,
                                               .remote_id = "155",
                                               .poll_name = "p",
                                               .options = std::vector<PollOption>{{"a"}, {"b"}},
                                               .selectable_count = 1}));
       },
       "POLL", "155",
       [](const SendContent& c) {
         return std::get<SendPollContent>(c).options.size() == 2 &&
                std::get<SendPollContent>(c).selectable_count == 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(c.send(id_));
    const SendMessageParams sent = Live().sends().back();
    EXPECT_EQ(sent.message_type, c.type);
    EXPECT_EQ(sent.to, c.to);
    EXPECT_TRUE(c.content(sent.content));
  }
}

TEST_F(SendTest, AnswersThePlatformsIdAndNowForAMissingTimestamp) {
  const std::int64_t before = SystemClock().Now().Unix();
  ASSERT_OK_AND_ASSIGN(
      const SendOutput out,
      use_cases_.send_text.Execute({}, {.channel_id = id_, .remote_id = "155", .text = "hi"}));
  EXPECT_EQ(out.message_id, "FAKE0001");
  EXPECT_GE(out.timestamp, before);
  EXPECT_EQ(
      json::Encode(
          use_cases_.send_reaction
              .Execute({},
                       {.channel_id = id_, .remote_id = "155", .message_id = "M", .reaction = "+"})
              .value())
          .value(),
      R"({"success":true})");
}

TEST_F(SendTest, FailuresBecomeTheirCodesAndTheGenericMediaSendAnswersAsItsKindsRoute) {
  const auto bad =
      use_cases_.send_text.Execute({}, {.channel_id = id_, .remote_id = "bad@", .text = "x"});
  EXPECT_EQ(CodeOf(bad.error()), "INVALID_REMOTE_ID");
  EXPECT_TRUE(bad.error().Is(kErrInvalidRemoteId));
  const SendMediaInput media{
      .channel_id = id_, .remote_id = "bad@", .media_type = "IMAGE", .media_url = "https://i"};
  EXPECT_EQ(CodeOf(use_cases_.send_media.Execute({}, media).error()), "INVALID_REMOTE_ID");

  FakeScript failing{.failures = {{"SendMessage", "upload failed"}}};
  module_.registry().Remove(*Uuid::Parse(id_));
  factory_.SetScript(failing);
  ASSERT_OK(module_.registry().Register({}, *Uuid::Parse(id_), {}));
  factory_.Last()->SetStatus(ConnectionStatus::kConnected);
  const auto failed = use_cases_.send_image.Execute(
      {}, {.channel_id = id_, .remote_id = "155", .media_url = "https://i"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(CodeOf(failed.error()), "MESSAGE_SEND_FAILED");
  EXPECT_EQ(FindAppError(failed.error())->message, "failed to send image message");
  // A media send fails as the route of its kind does, not as an error of the gateway.
  for (const auto& [type, message] : {std::pair{"IMAGE", "failed to send image message"},
                                      std::pair{"VIDEO", "failed to send video message"},
                                      std::pair{"DOCUMENT", "failed to send file message"}}) {
    SendMediaInput good_media = media;
    good_media.remote_id = "155";
    good_media.media_type = type;
    const auto media_failed = use_cases_.send_media.Execute({}, good_media);
    ASSERT_FALSE(media_failed);
    EXPECT_EQ(CodeOf(media_failed.error()), "MESSAGE_SEND_FAILED") << type;
    EXPECT_EQ(FindAppError(media_failed.error())->message, message);
  }
  EXPECT_EQ(StatusForCode("MESSAGE_SEND_FAILED"), 502);
}

TEST_F(SendTest, CountGuardsAnswerBeforeTheChannelIsLookedUp) {
  const std::string unknown = "0b6e2a5c-0000-4000-8000-000000000000";
  EXPECT_EQ(
      CodeOf(use_cases_.send_poll
                 .Execute({}, {.channel_id = unknown, .options = std::vector<PollOption>{{"a"}}})
                 .error()),
      "TOO_FEW_POLL_OPTIONS");
  EXPECT_EQ(CodeOf(use_cases_.send_poll
                       .Execute({}, {.channel_id = unknown, .options = std::vector<PollOption>(13)})
                       .error()),
            "TOO_MANY_POLL_OPTIONS");
  EXPECT_EQ(CodeOf(use_cases_.send_button
                       .Execute({}, {.channel_id = unknown, .buttons = std::vector<ButtonItem>(4)})
                       .error()),
            "TOO_MANY_BUTTONS");
  EXPECT_EQ(CodeOf(use_cases_.send_contact.Execute({}, {.channel_id = unknown}).error()),
            "EMPTY_CONTACT_LIST");
  EXPECT_EQ(CodeOf(use_cases_.send_list.Execute({}, {.channel_id = unknown}).error()),
            "EMPTY_SECTIONS");
  // The coordinates are checked only once the channel is known to be connected.
  EXPECT_EQ(
      CodeOf(use_cases_.send_location.Execute({}, {.channel_id = unknown, .latitude = 91}).error()),
      "INTEGRATION_NOT_FOUND");
  EXPECT_EQ(
      CodeOf(use_cases_.send_location.Execute({}, {.channel_id = id_, .latitude = 90.5}).error()),
      "INVALID_COORDINATES");
  EXPECT_OK(
      use_cases_.send_location.Execute({}, {.channel_id = id_, .latitude = -90, .longitude = 180}));
}

TEST_F(SendTest, SendsNeedTheStoredConnectionAndALiveChannel) {
  module_.registry().Remove(*Uuid::Parse(id_));
  const auto absent =
      use_cases_.send_text.Execute({}, {.channel_id = id_, .remote_id = "1", .text = "x"});
  EXPECT_EQ(FindAppError(absent.error())->message, "channel not available");

  const CreateChannelOutput fresh =
      test::Must(use_cases_.create_channel.Execute({}, {"fresh", "WHATSAPP", std::string(kOwner)}));
  const auto created =
      use_cases_.send_text.Execute({}, {.channel_id = fresh.id, .remote_id = "1", .text = "x"});
  EXPECT_EQ(FindAppError(created.error())->message, "channel is not connected");
}

// The row may lag behind the live channel: its connection event is on its way, or waits for the
// database to write again. While the live channel is connected, it is reported so and sends; the
// row says how it is otherwise.
TEST_F(SendTest, ALinkedChannelWhoseRowLagsIsReportedConnectedAndSends) {
  ASSERT_OK(store_->DB().Exec({}, "UPDATE gateway_channels SET status = 'DISCONNECTED'"));
  const auto send = [&] {
    return use_cases_.send_text.Execute({}, {.channel_id = id_, .remote_id = "1", .text = "x"});
  };
  const auto reported = [&] {
    const std::string got = test::Must(use_cases_.get_channel.Execute({}, {id_, ""})).status;
    const auto listed =
        test::Must(use_cases_.list_channels.Execute({}, {std::string(kOwner), 0, 0}));
    EXPECT_EQ(listed.items.at(0).status, got);
    return got;
  };
  EXPECT_OK(send());
  EXPECT_EQ(reported(), "CONNECTED");

  Live().SetStatus(ConnectionStatus::kDisconnected);
  const auto refused = send();
  ASSERT_FALSE(refused);
  EXPECT_EQ(FindAppError(refused.error())->message, "channel is not connected");
  EXPECT_EQ(reported(), "DISCONNECTED");
}

// The other way: a row that still says "CONNECTED" while its live channel is not (its
// disconnection waits to be stored, or it has not logged in since the start) is reported as the
// live channel is, and sends are refused at once as not connected. A live channel that pairs
// leaves a row that claims no connection as it is.
TEST_F(SendTest, AChannelWhoseRowStillSaysConnectedIsReportedAsItsLiveChannelIs) {
  const struct {
    std::string_view row;
    ConnectionStatus live;
    std::string_view reported;
  } cases[] = {
      {"CONNECTED", ConnectionStatus::kDisconnected, "DISCONNECTED"},
      {"CONNECTED", ConnectionStatus::kConnecting, "CONNECTING"},
      {"CONNECTING", ConnectionStatus::kDisconnected, "DISCONNECTED"},
      {"DISCONNECTED", ConnectionStatus::kConnecting, "CONNECTING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("row {}, live {}", c.row, ToString(c.live)));
    ASSERT_OK(store_->DB().Exec({}, "UPDATE gateway_channels SET status = ?1", std::string(c.row)));
    Live().SetStatus(c.live);
    EXPECT_EQ(test::Must(use_cases_.get_channel.Execute({}, {id_, ""})).status, c.reported);
    EXPECT_EQ(test::Must(use_cases_.list_channels.Execute({}, {std::string(kOwner), 0, 0}))
                  .items.at(0)
                  .status,
              c.reported);
    const auto refused =
        use_cases_.send_text.Execute({}, {.channel_id = id_, .remote_id = "1", .text = "x"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(FindAppError(refused.error())->message, "channel is not connected");
  }
  EXPECT_EQ(std::ranges::count(Live().calls(), std::string("SendMessage")), 0);
}

TEST_F(SendTest, ARemoveDuringASendLeavesTheSenderItsChannel) {
  OneShot<bool> sending;
  OneShot<bool> removed;
  module_.registry().Remove(*Uuid::Parse(id_));
  factory_.SetScript({.on_send = [&] {
    sending.Set(true);
    (void)removed.Wait({});
  }});
  ASSERT_OK(module_.registry().Register({}, *Uuid::Parse(id_), {}));
  factory_.Last()->SetStatus(ConnectionStatus::kConnected);
  Result<SendOutput> sent;
  std::thread sender([&] {
    sent = use_cases_.send_text.Execute({}, {.channel_id = id_, .remote_id = "1", .text = "x"});
  });
  ASSERT_OK(sending.Wait({}));
  module_.registry().Remove(*Uuid::Parse(id_));  // disconnects while the send is under way
  removed.Set(true);
  sender.join();
  EXPECT_OK(sent);
  EXPECT_EQ(factory_.Last()->disconnects(), 1);
}

}  // namespace
}  // namespace ostrel::gateway
