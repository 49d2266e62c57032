// The chat actions' recovery against the account's phone in the sandbox: a patch built on a
// damaged hash is refused by the phone, the collection is rebuilt from its snapshot, and the
// patch sent again is taken.

#include <gtest/gtest.h>

#include <future>

#include "base/sql/connection.h"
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

// The phone's recovery answer lands while the rebuild is storing its second page, which the
// database makes wait: the recovery waits for that page, and the rebuild goes on from what the
// recovery stored instead of writing its older pages over it. What is stored in the end is the
// phone's state, on which a patch is taken.
TEST(ChatPatchesSandboxTest, ARecoveryDuringARebuildIsNotWrittenOver) {
  LinkedAccount account;
  sandbox::PhoneAppState& phone = account.phone().app_state();
  const auto chat = [](int number) {
    return tamsel::JID{.user = fmt::format("491555000{}", number),
                       .server = std::string(tamsel::kUserServer)};
  };
  for (int number = 1; number <= 3; ++number) {
    ASSERT_OK(phone.Change(tamsel::appstate::BuildPin(chat(number), true)));
  }
  ASSERT_OK(phone.ShareKey(LinkedAccount::Patient(), account.session(), account.kDevice));
  ASSERT_TRUE(
      Eventually([&] { return account.Count<tamsel::events::AppStateSyncComplete>() == 5; }));
  phone.set_page_size(1);

  // The rebuild's fetches of its second and third pages wait.
  const auto page = [&](std::string_view from) {
    return account.sandbox().Hold("iq:w:sync:app:state", [from](const tamsel::Node& query) {
      const tamsel::Node& collection = query.GetChildByTag({"sync", "collection"});
      tamsel::AttrUtility attrs = tamsel::AttrGetter(collection);
      return attrs.OptionalString("name") == kLow && attrs.OptionalString("version") == from &&
             !collection.GetOptionalChildByTag({"patch"}).second;
    });
  };
  const auto second_page = page("1");
  const auto third_page = page("2");

  ChatPatches patches(account.shared_device(), ChatPatches::Of(account.client().app_state()),
                      Logger(), "channel");
  auto rebuilding = std::async(std::launch::async, [&] {
    return patches.FetchAppStateSkipValidation(LinkedAccount::Patient(), std::string(kLow));
  });
  ASSERT_OK(second_page->Wait(LinkedAccount::Patient()));
  const auto writer = Must(sql::Connection::Open({}, {.path = account.database_path()}));
  ASSERT_OK(writer->Exec({}, "BEGIN IMMEDIATE"));
  second_page->Release();
  std::mutex& decoding = account.client().app_state().decode_mutex();
  ASSERT_TRUE(Eventually([&] {
    if (!decoding.try_lock()) return true;
    decoding.unlock();
    return false;
  })) << "the rebuild stores its page without the decode lock";

  ASSERT_OK(phone.Change(tamsel::appstate::BuildPin(chat(4), true)));
  const std::uint64_t recovered =
      Must(phone.SendRecovery(LinkedAccount::Patient(), account.session(), account.kDevice, kLow));
  ASSERT_OK(writer->Exec({}, "ROLLBACK"));
  tamsel::AppStateStore& store = *account.device().AppState();
  const auto stored = [&] { return Must(store.GetAppStateVersion({}, std::string(kLow))).version; };
  ASSERT_OK(third_page->Wait(LinkedAccount::Patient()));
  ASSERT_TRUE(Eventually([&] { return stored() == recovered; }));
  third_page->Release();

  EXPECT_OK(rebuilding.get());
  EXPECT_EQ(stored(), phone.version(kLow));
  ASSERT_OK(patches.PinChat(LinkedAccount::Patient(), chat(4).user, false));
  EXPECT_EQ(phone.refused_uploads(), 0) << phone.last_refusal();
  EXPECT_FALSE(phone.Value(kLow, {"pin_v1", chat(4).String()})->pinaction().pinned());
  EXPECT_TRUE(account.Events<tamsel::events::AppStateSyncError>().empty());
}

}  // namespace
}  // namespace ostrel::gateway::whatsapp
