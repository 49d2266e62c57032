#include "gateway/channel/message_usecases.h"

#include <gtest/gtest.h>

#include "gateway/channel/fixture_test.h"

namespace ostrel::gateway {
namespace {

class MessageUseCasesTest : public ChannelFixture {
 protected:
  FakeChannel& Live(const std::string& id) {
    return static_cast<FakeChannel&>(*module_.registry().Get(*Uuid::Parse(id)));
  }
};

// Edit, delete and chat presence reach the live channel as asked; only the deletion is recorded,
// as the stored channel's own event.
TEST_F(MessageUseCasesTest, EditDeleteAndPresenceReachTheLiveChannel) {
  const std::string id = ConnectedChannel();
  const std::string chat = "4915550001@s.whatsapp.net";
  ASSERT_OK_AND_ASSIGN(const SuccessOutput edited,
                       use_cases_.edit_message.Execute({}, {id, chat, "", "3EB0", "new text"}));
  EXPECT_TRUE(edited.success);
  ASSERT_OK(use_cases_.delete_message.Execute({}, {id, chat, "", "3EB0"}));
  ASSERT_OK(use_cases_.send_chat_presence.Execute({}, {id, chat, "", "composing"}));
  EXPECT_EQ(Live(id).calls(),
            (std::vector<std::string>{"EditMessage:" + chat + ",3EB0,new text",
                                      "DeleteMessage:" + chat + ",3EB0",
                                      "SendChatPresence:" + chat + ",composing"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shared_events WHERE name = 'channel.message_deleted' AND "
                  "entity_id = '" +
                  id + "' AND owner_id = '" + std::string(kOwner) + "'"),
            1);
}

// What the platform refuses is a failure of the platform (502) that says which operation failed,
// never an internal error; a deletion that failed records nothing.
TEST_F(MessageUseCasesTest, APlatformRefusalIsASendFailureAndRecordsNothing) {
  factory_.SetScript({.failures = {{"EditMessage", "group gone"},
                                   {"DeleteMessage", "revoke refused"},
                                   {"SendChatPresence", "refused"},
                                   {"SetPresence", "refused"},
                                   {"CheckIsOnPlatform", "refused"}}});
  const std::string id = ConnectedChannel();
  const std::string chat = "120363000000000001@g.us";
  const auto message_of = [](const auto& answer) {
    if (answer) return std::string("no error");
    const AppError* app = FindAppError(answer.error());
    return app ? app->code + ": " + app->message : answer.error().text();
  };
  EXPECT_EQ(message_of(use_cases_.edit_message.Execute({}, {id, chat, "", "3EB0", "x"})),
            "MESSAGE_SEND_FAILED: failed to edit message");
  EXPECT_EQ(message_of(use_cases_.delete_message.Execute({}, {id, chat, "", "3EB0"})),
            "MESSAGE_SEND_FAILED: failed to delete message");
  EXPECT_EQ(message_of(use_cases_.send_chat_presence.Execute({}, {id, chat, "", "paused"})),
            "MESSAGE_SEND_FAILED: failed to send chat presence");
  EXPECT_EQ(message_of(use_cases_.set_presence.Execute({}, {id, "", "AVAILABLE"})),
            "MESSAGE_SEND_FAILED: failed to set presence");
  EXPECT_EQ(message_of(use_cases_.check_is_on_platform.Execute({}, {id, "", {{"4915550001"}}})),
            "MESSAGE_SEND_FAILED: failed to check numbers");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shared_events WHERE name = 'channel.message_deleted'"), 0);
}

// A presence of the contract that the channel does not take is the caller's: a 400 that names it.
TEST_F(MessageUseCasesTest, APresenceTheChannelDoesNotTakeIsAnInvalidPresenceType) {
  const std::string id = ConnectedChannel();
  for (const std::string presence : {"COMPOSING", "RECORDING", "PAUSED"}) {
    const auto set = use_cases_.set_presence.Execute({}, {id, "", presence});
    ASSERT_FALSE(set) << presence;
    EXPECT_EQ(CodeOf(set.error()), "INVALID_PRESENCE_TYPE");
    EXPECT_NE(FindAppError(set.error())->message.find(presence), std::string::npos);
  }
  ASSERT_OK(use_cases_.set_presence.Execute({}, {id, "", "UNAVAILABLE"}));
}

// The gateway's row decides: a contact's message is neither edited nor deleted, a deleted one
// neither edited nor deleted again; nothing reaches the platform then and no row changes. A
// deletion marks its row at once, so that a second one right after is refused before the
// projector has run; an id without a row goes to the platform.
TEST_F(MessageUseCasesTest, OnlyTheAccountsOwnMessagesThatStandAreEditedOrDeleted) {
  const std::string id = ConnectedChannel();
  const std::string chat = "4915550001@s.whatsapp.net";
  MessageProjectionRepository& rows = module_.message_projection_repo();
  const auto row = [&](std::string platform_id, std::string_view direction) {
    return projections::Message{.id = Uuid::Random().String(),
                                .channel_id = id,
                                .remote_id = chat,
                                .platform_message_id = std::move(platform_id),
                                .direction = std::string(direction),
                                .platform = "WHATSAPP",
                                .content = R"({"text":"hi"})",
                                .occurred_at = Time::FromUnix(1'700'000'000),
                                .observed_at = Time::FromUnix(1'700'000'000)};
  };
  ASSERT_OK(rows.InsertIfNew({}, row("THEIRS", "RECEIVED")));
  ASSERT_OK(rows.InsertIfNew({}, row("MINE", "SENT")));
  const auto code_of = [](const auto& answer) {
    return answer ? std::string("no error") : CodeOf(answer.error());
  };
  EXPECT_EQ(code_of(use_cases_.edit_message.Execute({}, {id, chat, "", "THEIRS", "x"})),
            "CANNOT_EDIT_OTHERS_MESSAGE");
  EXPECT_EQ(code_of(use_cases_.delete_message.Execute({}, {id, chat, "", "THEIRS"})),
            "CANNOT_EDIT_OTHERS_MESSAGE");
  EXPECT_FALSE(test::Must(rows.FindByPlatformID({}, id, "THEIRS"))->deleted_at);

  ASSERT_OK(use_cases_.delete_message.Execute({}, {id, chat, "", "MINE"}));
  EXPECT_TRUE(test::Must(rows.FindByPlatformID({}, id, "MINE"))->deleted_at);
  EXPECT_EQ(code_of(use_cases_.delete_message.Execute({}, {id, chat, "", "MINE"})),
            "MESSAGE_ALREADY_DELETED");
  EXPECT_EQ(code_of(use_cases_.edit_message.Execute({}, {id, chat, "", "MINE", "x"})),
            "MESSAGE_DELETED");
  ASSERT_OK(use_cases_.edit_message.Execute({}, {id, chat, "", "OLDER", "x"}));
  EXPECT_EQ(Live(id).calls(), (std::vector<std::string>{"DeleteMessage:" + chat + ",MINE",
                                                        "EditMessage:" + chat + ",OLDER,x"}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shared_events WHERE name = 'channel.message_deleted'"), 1);
}

// A chat that is no address is the caller's mistake, said as such, on every route that names one.
TEST_F(MessageUseCasesTest, AChatThatIsNoAddressIsAnInvalidRemoteId) {
  const std::string id = ConnectedChannel();
  const std::string bad = "a@";
  const auto code_of = [](const auto& answer) {
    return answer ? std::string("no error") : CodeOf(answer.error());
  };
  const std::string owner(kOwner);
  EXPECT_EQ(code_of(use_cases_.edit_message.Execute({}, {id, bad, "", "3EB0", "x"})),
            "INVALID_REMOTE_ID");
  EXPECT_EQ(code_of(use_cases_.delete_message.Execute({}, {id, bad, "", "3EB0"})),
            "INVALID_REMOTE_ID");
  EXPECT_EQ(code_of(use_cases_.send_chat_presence.Execute({}, {id, bad, "", "paused"})),
            "INVALID_REMOTE_ID");
  EXPECT_EQ(code_of(use_cases_.pin_remote.Execute({}, {id, bad, owner})), "INVALID_REMOTE_ID");
  EXPECT_EQ(code_of(use_cases_.mute_remote.Execute({}, {id, bad, owner})), "INVALID_REMOTE_ID");
  EXPECT_EQ(code_of(use_cases_.mark_remote_as_seen.Execute({}, {id, bad, owner})),
            "INVALID_REMOTE_ID");
  EXPECT_EQ(StatusForCode("INVALID_REMOTE_ID"), 422);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shared_events WHERE name LIKE 'channel.remote_%' OR "
                  "name = 'channel.message_deleted'"),
            0);
}

// The numbers reach the live channel as asked and its answers come back as it gave them (their
// order is the adapter's to keep); an empty list is refused before the channel is asked.
TEST_F(MessageUseCasesTest, CheckNumberAsksTheLiveChannelAndRefusesAnEmptyList) {
  const std::string id = ConnectedChannel();
  const std::vector<std::string> asked = {"4915550003", "0100", "4915550001"};
  ASSERT_OK_AND_ASSIGN(const CheckIsOnPlatformOutput out,
                       use_cases_.check_is_on_platform.Execute({}, {id, "", asked}));
  ASSERT_EQ(out.results.size(), asked.size());
  EXPECT_EQ(out.results[1].identifier, "0100");
  EXPECT_FALSE(out.results[1].is_on_platform);
  EXPECT_EQ(out.results[2].platform_id, "4915550001@s.whatsapp.net");
  EXPECT_EQ(CodeOf(use_cases_.check_is_on_platform.Execute({}, {id, "", std::vector<std::string>{}})
                       .error()),
            "EMPTY_NUMBER_LIST");
  EXPECT_EQ(Live(id).calls(),
            (std::vector<std::string>{"CheckIsOnPlatform:4915550003,0100,4915550001"}));
}

// The stored status decides: a channel that is live but not stored as connected sends nothing.
// A row that lags behind a connected live channel is no refusal (the send tests show it); a
// channel that neither says it is connected is refused.
TEST_F(MessageUseCasesTest, AChannelNotConnectedInItsRowNorLiveIsRefused) {
  const std::string id = ConnectedChannel();
  std::optional<entities::Channel> channel = test::Must(module_.channel_repo().Find({}, id));
  channel->SetDisconnected();
  ASSERT_OK(module_.channel_repo().Save({}, *channel));
  Live(id).SetStatus(ConnectionStatus::kConnecting);
  EXPECT_EQ(
      CodeOf(use_cases_.edit_message.Execute({}, {id, "4915550001", "", "3EB0", "x"}).error()),
      "INTEGRATION_NOT_CONNECTED");
  EXPECT_TRUE(Live(id).calls().empty());
}

}  // namespace
}  // namespace ostrel::gateway
