#include "tamsel/store/sql/container.h"

#include <gtest/gtest.h>

#include "tamsel/store/sql/store_test_fixture.h"
#include "testing/support/assertions.h"

namespace ostrel::tamsel::sqlstore::test {
namespace {

using ostrel::test::Must;

class ContainerTest : public ::testing::Test {
 protected:
  std::unique_ptr<sql::Pool> Open(bool foreign_keys) {
    return Must(sql::Pool::Open({}, {{.path = dir_ / "client.db", .foreign_keys = foreign_keys}}));
  }

  // A device as pairing leaves it.
  std::shared_ptr<Device> Paired(std::string user) {
    std::shared_ptr<Device> device = container_->NewDevice();
    device->SetIdentity({.id = PhoneJID(std::move(user), 3),
                         .lid = LidJID("77", 3),
                         .account = SignedDeviceIdentity{.details = {1, 2},
                                                         .account_signature_key = Bytes(32, 3),
                                                         .account_signature = Bytes(64, 4),
                                                         .device_signature = Bytes(64, 5)},
                         .platform = "android",
                         .business_name = "Shop"});
    return device;
  }

  ostrel::test::TempDir dir_;
  std::unique_ptr<sql::Pool> pool_ = Open(true);
  std::shared_ptr<Container> container_ = [&] {
    auto container = Must(Container::NewWithDB(*pool_, "sqlite3", Logger()));
    Must(container->Upgrade({}));
    return container;
  }();
};

TEST_F(ContainerTest, RefusesWithoutForeignKeysAndForOtherDialects) {
  const auto pool = Open(false);
  const auto container = Must(Container::NewWithDB(*pool, "SQLite", Logger()));
  EXPECT_TRUE(ostrel::test::FailsWith(container->Upgrade({}), kErrForeignKeysOff));
  EXPECT_TRUE(ostrel::test::FailsWith(Container::NewWithDB(*pool, "postgres", Logger()),
                                      kErrUnknownDialect));
}

TEST_F(ContainerTest, NewDevicesAreUnsavedUntilPaired) {
  EXPECT_EQ(Must(container_->GetDevice({}, PhoneJID("1", 3))), nullptr);
  const auto first = Must(container_->GetFirstDevice({}));
  const auto second = Must(container_->GetFirstDevice({}));
  EXPECT_FALSE(first->HasID());
  EXPECT_EQ(first->signed_pre_key.key_id, 1u);
  EXPECT_NE(first->identity_key, second->identity_key);
  EXPECT_FALSE(first->Initialized());
  EXPECT_TRUE(ostrel::test::FailsWith(container_->PutDevice({}, *first), kErrDeviceIDMustBeSet));
}

TEST_F(ContainerTest, ASecondSaveKeepsTheFirstKeys) {
  const auto device = Paired("100");
  ASSERT_OK(device->Save({}));
  EXPECT_TRUE(device->Initialized());

  const auto changed = Paired("100");
  changed->SetLID(JID{});
  changed->SetPushName("New name");
  ASSERT_OK(changed->Save({}));

  const auto loaded = Must(container_->GetDevice({}, PhoneJID("100", 3)));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->identity_key, device->identity_key);
  EXPECT_EQ(loaded->noise_key, device->noise_key);
  EXPECT_EQ(loaded->registration_id, device->registration_id);
  EXPECT_EQ(loaded->signed_pre_key.signature, device->signed_pre_key.signature);
  EXPECT_EQ(loaded->adv_secret_key, device->adv_secret_key);
  EXPECT_EQ(loaded->PushName(), "New name");
  EXPECT_EQ(loaded->GetLID(), JID{}) << "an empty LID is stored as NULL";
  EXPECT_EQ(loaded->Account()->device_signature, Bytes(64, 5));
  EXPECT_EQ(loaded->BusinessName(), "Shop");
  EXPECT_TRUE(loaded->Initialized());
  EXPECT_EQ(Must(container_->GetAllDevices({})).size(), 1u);
}

TEST_F(ContainerTest, AFailedSaveLeavesTheDeviceUnattached) {
  const auto device = Paired("200");
  CancelScope scope;
  scope.Cancel();
  EXPECT_FALSE(device->Save(scope.context()));
  EXPECT_FALSE(device->Initialized());
  EXPECT_TRUE(Must(container_->GetAllDevices({})).empty());
}

TEST_F(ContainerTest, WrongKeyLengthsAreRefusedOrNotLoaded) {
  AddDeviceRow(*pool_, PhoneJID("300").String());
  Must(pool_->Exec({}, "UPDATE tamsel_device SET adv_key = x'0102'"));
  EXPECT_TRUE(ostrel::test::FailsWith(container_->GetAllDevices({}), kErrInvalidLength));
  EXPECT_FALSE(pool_->Exec({}, "UPDATE tamsel_device SET noise_key = zeroblob(31)"));
}

TEST_F(ContainerTest, DeletingADeviceTakesItsRowsAndStores) {
  const auto device = Paired("400");
  ASSERT_OK(device->Save({}));
  ASSERT_OK(device->Sessions()->PutSession({}, "5:1", "session"));
  ASSERT_OK(device->Delete({}));
  EXPECT_TRUE(Must(container_->GetAllDevices({})).empty());
  EXPECT_TRUE(
      ostrel::test::FailsWith(device->Sessions()->GetSession({}, "5:1"), kErrDeviceDeleted));
  EXPECT_EQ(Must(pool_->QueryRow<std::int64_t>({}, "SELECT count(*) FROM tamsel_sessions")), 0);
}

}  // namespace
}  // namespace ostrel::tamsel::sqlstore::test
