// The chat actions' recovery against the account's phone in the sandbox: a patch built on a
// damaged hash is refused by the phone, the collection is rebuilt from its snapshot, and the
// patch sent again is taken.

#include <gtest/gtest.h>

#include "gateway/whatsapp/chat_patches.h"
#include "tamsel/client/linked_account.h"
#include "testing/support/assertions.h"

namespace ostrel::gateway::whatsapp {
namespace {

using ostrel::test::Eventually;
using ostrel::test::Must;
using tamsel::client_test::LinkedAccount;

constexpr std::string_view kLow = tamsel::appstate::kPatchNameRegularLow;

TEST(ChatPatchesSandboxTest, ADamagedHashIsRebuiltFromTheSnapshotAndThePatchSentAgain) {
  LinkedAccount account;
  sandbox::PhoneAppState& phone = account.phone().app_state();
  const tamsel::JID chat{.user = "4915550001", .server = std::string(tamsel::kUserServer)};
  ASSERT_OK(phone.Change(tamsel::appstate::BuildPin(chat, true)));
  ASSERT_OK(phone.ShareKey(LinkedAccount::Patient(), account.session(), account.kDevice));
  ASSERT_TRUE(
      Eventually([&] { return account.Count<tamsel::events::AppStateSyncComplete>() == 5; }));

  ChatPatches patches(account.shared_device(), ChatPatches::Of(account.client().app_state()),
                      Logger(), "channel");
  ASSERT_OK(patches.ArchiveChat(LinkedAccount::Patient(), "4915550002", true));
  ASSERT_OK(phone.Compact(kLow));

  tamsel::AppStateStore& store = *account.device().AppState();
  const tamsel::AppStateVersion stored = Must(store.GetAppStateVersion({}, std::string(kLow)));
  ByteArray<128> damaged = stored.hash;
  damaged[0] ^= 1;
  ASSERT_OK(store.PutAppStateVersion({}, std::string(kLow), stored.version, damaged));

  ASSERT_OK(patches.PinChat(LinkedAccount::Patient(), chat.user, false));
  EXPECT_EQ(phone.refused_uploads(), 1);
  EXPECT_EQ(phone.last_refusal(), "mismatching LTHash");
  EXPECT_EQ(phone.accepted_uploads(), 2);
  EXPECT_FALSE(phone.Value(kLow, {"pin_v1", chat.String()})->pinaction().pinned());
  EXPECT_EQ(Must(store.GetAppStateVersion({}, std::string(kLow))).version, phone.version(kLow));
}

}  // namespace
}  // namespace ostrel::gateway::whatsapp
