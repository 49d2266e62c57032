// Chat settings between the account's phone and the gateway's chats table, through the whole
// gateway: a channel linked by the sandbox's phone, the channel context's module with its event
// store, outbox and projectors, and the chat actions of its use cases. What the user changes on
// the phone shows in the table; what the API changes reaches the phone, which verifies it.

#include <gtest/gtest.h>

#include "gateway/channel/module.h"
#include "gateway/core/outbox_dispatcher.h"
#include "gateway/whatsapp/factory.h"
#include "tamsel/appstate/encode.h"
#include "tamsel/binary/attrs.h"
#include "testing/sandbox/network.h"
#include "testing/sandbox/phone.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::gateway::whatsapp {
namespace {

using tamsel::appstate::BuildArchive;
using tamsel::appstate::BuildMarkChatAsRead;
using tamsel::appstate::BuildMuteAbs;
using tamsel::appstate::BuildPin;
using test::Eventually;
using test::Must;

constexpr std::string_view kOwner = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kLow = tamsel::appstate::kPatchNameRegularLow;
constexpr std::string_view kHigh = tamsel::appstate::kPatchNameRegularHigh;
constexpr std::int64_t kMuteEnd = 1'900'000'000'000;

const tamsel::JID kFirst{.user = "4915550001", .server = std::string(tamsel::kUserServer)};
const tamsel::JID kSecond{.user = "4915550002", .server = std::string(tamsel::kUserServer)};

// An address-book entry of the phone, which the snapshot after the first sync makes a chat row.
tamsel::appstate::PatchInfo Contact(const tamsel::JID& jid, std::string name) {
  WAWebProtobufSyncAction::SyncActionValue value;
  value.mutable_contactaction()->set_fullname(std::move(name));
  return {.type = std::string(tamsel::appstate::kPatchNameCriticalUnblockLow),
          .mutations = {{.index = {"contact", jid.String()}, .version = 2, .value = value}}};
}

class ChatSettingsSandboxTest : public ::testing::Test {
 protected:
  // Wired as the gateway's assembly does: the module's repositories, made with the module, reach
  // the factory before its first channel.
  ChatSettingsSandboxTest() {
    factory_.SetRepositories({.domain_events = &events_,
                              .messages = &module_.message_projection_repo(),
                              .remotes = &module_.remote_projection_repo()});
    module_.RegisterDomainEventHandlers();
  }
  ~ChatSettingsSandboxTest() override { module_.Stop({}); }

  // A channel of kOwner whose live channel the phone has linked, with the phone's key shared and
  // every collection synchronised. The phone's address book holds both chats, which become rows;
  // both chat collections hold a setting of the second already, since one that the client has
  // only seen empty would be synchronised in full next time, and a full sync reports the chats'
  // settings but no single change else.
  void LinkAndSync() {
    ASSERT_OK(phone().Change(Contact(kFirst, "Ada")));
    ASSERT_OK(phone().Change(Contact(kSecond, "Grace")));
    ASSERT_OK(phone().Change(BuildPin(kSecond, true)));
    ASSERT_OK(phone().Change(BuildMuteAbs(kSecond, true, std::nullopt)));
    channel_id_ =
        Must(use_cases_.create_channel.Execute({}, {"main", "WHATSAPP", std::string(kOwner)})).id;
    live_ = Must(module_.registry().Register({}, *Uuid::Parse(channel_id_),
                                             {.owner_id = std::string(kOwner)}));
    Stream<QRCodeData> codes = Must(live_->GetQRChannel(patience_));
    ASSERT_OK(
        phone_.Scan(*Must(sandbox_->WaitSession(patience_, 0)), Must(codes->Pop(patience_)).code));
    ASSERT_OK(phone_.AwaitConfirmation(patience_, *Must(sandbox_->WaitSession(patience_, 0))));
    session_ = Must(sandbox_->WaitSession(patience_, 1));
    Must(session_->WaitFor(patience_, [](const tamsel::Node& node) {
      return node.tag == "iq" && tamsel::AttrGetter(node).OptionalString("xmlns") == "encrypt" &&
             tamsel::AttrGetter(node).OptionalString("type") == "set";
    }));
    ASSERT_TRUE(Eventually([&] { return live_->Status() == ConnectionStatus::kConnected; }));
    ASSERT_OK(phone().ShareKey(patience_, *session_, kDevice));
    // The rows come from the snapshot that follows the sync of the "regular" collection, which is
    // not the last: a change announced before the last is stored would come with its full sync,
    // which reports no read mark.
    ASSERT_TRUE(Eventually([&] { return Row(kFirst) && Row(kSecond); }));
    const std::shared_ptr<tamsel::Device> device =
        Must(tamsel_store_.container->GetFirstDevice({}));
    ASSERT_TRUE(Eventually([&] {
      return std::ranges::all_of(tamsel::appstate::kAllPatchNames, [&](std::string_view name) {
        return Must(device->AppState()->GetAppStateVersion({}, std::string(name))).version ==
               phone().version(name);
      });
    }));
  }

  sandbox::PhoneAppState& phone() { return phone_.app_state(); }

  // The chat's row once every stored event has reached the projectors.
  std::optional<projections::Remote> Row(const tamsel::JID& chat) {
    while (Must(outbox_.DrainOnce({})) > 0) {
    }
    return Must(module_.remote_projection_repo().Find({}, channel_id_, chat.String()));
  }

  template <RemoteAction A>
  Result<void> Act(const RemoteActionHandler<A>& action, const tamsel::JID& chat,
                   std::int64_t mute_expiration = 0) {
    return action.Execute(patience_, {.channel_id = channel_id_,
                                      .remote_id = chat.String(),
                                      .owner_id = std::string(kOwner),
                                      .mute_expiration = mute_expiration});
  }

  const tamsel::JID kDevice = Must(tamsel::ParseJID("4917012345:4@s.whatsapp.net"));
  const Context patience_ = Context().WithTimeout(test::kPatience);
  std::unique_ptr<sandbox::Sandbox> sandbox_ = Must(sandbox::Sandbox::Start());
  sandbox::Phone phone_{*sandbox_, kDevice, Must(tamsel::ParseJID("777:4@lid"))};
  // For a test that needs the messaging side too; made after the phone, as it must be.
  std::optional<sandbox::Network> network_;
  std::shared_ptr<sandbox::Session> session_;

  test::TempDir tamsel_dir_;
  TamselStore tamsel_store_ = Must(NewTamselStore({}, tamsel_dir_ / "tamsel.db", "ERROR"));
  test::TempDir gateway_dir_;
  std::unique_ptr<SqliteStore> store_ = Must(NewSqliteStore({}, gateway_dir_.path()));
  Config config_;
  SqliteWalPollingStrategy polling_{std::chrono::milliseconds(50), std::chrono::seconds(2)};
  SqliteUnitOfWork uow_{store_->DB(), &polling_};
  SqliteDomainEventRepository events_{*store_, uow_};
  ChannelMediator mediator_;
  std::unique_ptr<SqlExternalMediator> external_ =
      SqlExternalMediator::WithoutIngress(store_->DB(), "integration", polling_);
  SqliteOutboxDispatcher outbox_{store_->DB(), mediator_, polling_};
  TamselChannelFactory factory_{tamsel_store_,
                                {.url = sandbox_->url(), .cert_root_key = sandbox_->root_key()}};
  ChannelModule module_{ChannelModuleDeps{.config = config_,
                                          .store = *store_,
                                          .uow = uow_,
                                          .domain_event_repo = events_,
                                          .mediator = mediator_,
                                          .external_mediator = *external_,
                                          .factory = factory_,
                                          .reconnect_delay = Duration(0)}};
  ChannelUseCases use_cases_{module_.channel_repo(), module_.registry(), events_, uow_,
                             module_.message_projection_repo()};
  std::string channel_id_;
  ChannelPtr live_;
};

TEST_F(ChatSettingsSandboxTest, SettingsMadeOnThePhoneShowInTheChatsTable) {
  ASSERT_NO_FATAL_FAILURE(LinkAndSync());
  EXPECT_EQ(Row(kFirst)->name, "Ada");
  EXPECT_FALSE(Row(kFirst)->pinned_at);
  EXPECT_TRUE(Eventually([&] { return Row(kSecond)->pinned_at && Row(kSecond)->mute_expiration; }))
      << "a full sync reports the chats' settings";

  ASSERT_OK(phone().Change(BuildPin(kFirst, true)));
  ASSERT_OK(phone().Change(BuildMuteAbs(kFirst, true, kMuteEnd)));
  ASSERT_OK(phone().Change(BuildArchive(kSecond, true, Time(), std::nullopt)));
  ASSERT_OK(phone().Change(BuildMarkChatAsRead(kSecond, false, Time(), std::nullopt)));
  ASSERT_TRUE(phone().Announce(*session_, kLow));
  ASSERT_TRUE(phone().Announce(*session_, kHigh));

  ASSERT_TRUE(Eventually([&] {
    const auto first = Row(kFirst);
    const auto second = Row(kSecond);
    return first->pinned_at && first->mute_expiration && second->archived &&
           second->marked_as_unread;
  }));
  EXPECT_EQ(Row(kFirst)->mute_expiration, Time::FromUnixMillis(kMuteEnd));
  EXPECT_FALSE(Row(kFirst)->archived);
  EXPECT_FALSE(Row(kSecond)->pinned_at) << "archiving also unpins";
}

TEST_F(ChatSettingsSandboxTest, ChatActionsOfTheAPIReachThePhoneAndTheTable) {
  ASSERT_NO_FATAL_FAILURE(LinkAndSync());

  ASSERT_OK(Act(use_cases_.pin_remote, kFirst));
  ASSERT_OK(Act(use_cases_.mute_remote, kFirst, kMuteEnd));
  ASSERT_OK(Act(use_cases_.archive_remote, kSecond));
  ASSERT_OK(Act(use_cases_.mark_remote_as_unread, kSecond));
  EXPECT_EQ(phone().refused_uploads(), 0) << phone().last_refusal();
  EXPECT_TRUE(phone().Value(kLow, {"pin_v1", kFirst.String()})->pinaction().pinned());
  EXPECT_EQ(phone().Value(kHigh, {"mute", kFirst.String()})->muteaction().muteendtimestamp(),
            kMuteEnd);
  EXPECT_TRUE(phone().Value(kLow, {"archive", kSecond.String()})->archivechataction().archived());
  EXPECT_FALSE(
      phone().Value(kLow, {"markChatAsRead", kSecond.String()})->markchatasreadaction().read());

  const auto first = Row(kFirst);
  const auto second = Row(kSecond);
  EXPECT_TRUE(first->pinned_at);
  EXPECT_EQ(first->mute_expiration, Time::FromUnixMillis(kMuteEnd));
  EXPECT_TRUE(second->archived);
  EXPECT_TRUE(second->marked_as_unread);

  // And back: the phone holds the undoing too.
  ASSERT_OK(Act(use_cases_.unpin_remote, kFirst));
  ASSERT_OK(Act(use_cases_.unmute_remote, kFirst));
  ASSERT_OK(Act(use_cases_.unarchive_remote, kSecond));
  ASSERT_OK(Act(use_cases_.mark_remote_as_seen, kSecond));
  EXPECT_FALSE(phone().Value(kLow, {"pin_v1", kFirst.String()})->pinaction().pinned());
  EXPECT_FALSE(phone().Value(kHigh, {"mute", kFirst.String()})->muteaction().muted());
  EXPECT_FALSE(phone().Value(kLow, {"archive", kSecond.String()})->archivechataction().archived());
  EXPECT_TRUE(
      phone().Value(kLow, {"markChatAsRead", kSecond.String()})->markchatasreadaction().read());
  EXPECT_EQ(phone().accepted_uploads(), 8);
  ASSERT_TRUE(Eventually([&] {
    const auto undone = Row(kFirst);
    const auto seen = Row(kSecond);
    return !undone->pinned_at && !undone->mute_expiration && !seen->archived &&
           !seen->marked_as_unread;
  }));
}

// The phone moved to a new key after the gateway's channel had synchronised: the channel's client
// asks the phone for it through the network, and the pin made under it still reaches the table.
TEST_F(ChatSettingsSandboxTest, AChangeUnderAKeyTheChannelLacksReachesTheTableOnceThePhoneAnswers) {
  network_.emplace(*sandbox_, Must(tamsel::ParseJID("4917012345@s.whatsapp.net")),
                   Must(tamsel::ParseJID("777@lid")), phone_.identity());
  ASSERT_NO_FATAL_FAILURE(LinkAndSync());

  phone().RotateKey();
  ASSERT_OK(phone().Change(BuildPin(kFirst, true)));
  ASSERT_TRUE(phone().Announce(*session_, kLow));
  ASSERT_TRUE(Eventually([&] { return Row(kFirst)->pinned_at.has_value(); }));
  EXPECT_EQ(phone().key_requests(), 1);
}

}  // namespace
}  // namespace ostrel::gateway::whatsapp
