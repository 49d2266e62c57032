#include "tamsel/store/device.h"

#include <gtest/gtest.h>

#include <set>

#include "tamsel/store/client_payload.h"
#include "tamsel/store/noop_store.h"
#include "testing/support/assertions.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace ostrel::tamsel {
namespace {

// Records what was saved and deleted, and can be told to fail.
class FakeContainer : public DeviceContainer {
 public:
  Result<void> PutDevice(const Context&, Device&) override {
    ++saves;
    return {};
  }
  Result<void> DeleteDevice(const Context&, Device&) override {
    if (fail_delete) return Fail("disk on fire");
    ++deletes;
    return {};
  }
  int saves = 0;
  int deletes = 0;
  bool fail_delete = false;
};

class FakeLIDs : public NoopStore {
 public:
  FakeLIDs() : NoopStore(Error("unused")) {}
  Result<JID> GetPNForLID(const Context&, const JID& lid) override {
    JID pn = NewJID("555", kUserServer);
    pn.device = lid.device;
    return pn;
  }
};

TEST(DeviceTest, UnpairedDeviceRefusesStoresAndPaysRegistration) {
  auto device = Device::New({}, std::make_shared<FakeContainer>(), nullptr);
  EXPECT_EQ(device->GetJID(), JID());
  EXPECT_EQ(device->signed_pre_key.key_id, 1u);
  EXPECT_TRUE(test::FailsWith(device->Sessions()->GetSession({}, "1:0"), kErrDeviceNotAttached));
  const auto payload = GetClientPayload(*device);
  ASSERT_OK(payload);
  EXPECT_TRUE(payload->has_devicepairingdata());
  EXPECT_FALSE(payload->has_username());
  EXPECT_EQ(payload->useragent().appversion().tertiary(), 1038187123u);
  EXPECT_EQ(kWAVersion.String(), "2.3000.1038187123");
}

// Registration ids take the whole 32 bits: among 16 new devices one above 2^24 is all but certain
// (a miss has the odds 2^-128), and two equal ones all but impossible.
TEST(DeviceTest, RegistrationIdsSpanThirtyTwoBits) {
  std::set<std::uint32_t> ids;
  for (int i = 0; i < 16; ++i) ids.insert(Device::New({}, nullptr, nullptr)->registration_id);
  EXPECT_EQ(ids.size(), 16u);
  EXPECT_GT(*ids.rbegin(), 1u << 24);
}

TEST(DeviceTest, PairedDeviceLogsIn) {
  auto device = Device::New({}, std::make_shared<FakeContainer>(), nullptr);
  device->SetIdentity({.id = JID{.user = "491701234", .device = 7, .server = "s.whatsapp.net"}});
  const auto payload = GetClientPayload(*device);
  ASSERT_OK(payload);
  EXPECT_EQ(payload->username(), 491701234u);
  EXPECT_EQ(payload->device(), 7u);
  EXPECT_FALSE(payload->has_devicepairingdata());
}

TEST(DeviceTest, DeleteIsRepeatableAfterFailureAndIdempotent) {
  auto container = std::make_shared<FakeContainer>();
  auto device = Device::New({}, container, std::make_shared<FakeLIDs>());
  device->SetIdentity({.id = NewJID("1", kUserServer), .lid = NewJID("2", kLidServer)});
  device->SetAllStores(std::make_shared<NoopStore>(Error("attached")));

  container->fail_delete = true;
  EXPECT_FALSE(device->Delete({}));
  EXPECT_EQ(device->GetJID(), NewJID("1", kUserServer));
  container->fail_delete = false;
  ASSERT_OK(device->Delete({}));
  ASSERT_OK(device->Delete({}));
  EXPECT_EQ(container->deletes, 1);
  EXPECT_EQ(device->GetJID(), JID());
  EXPECT_EQ(device->GetLID(), JID());
  EXPECT_TRUE(test::FailsWith(device->Sessions()->GetSession({}, "1:0"), kErrDeviceDeleted));
  const auto keys = device->AppStateKeys()->GetAllAppStateSyncKeys({});
  ASSERT_OK(keys);
  EXPECT_TRUE(keys->empty());
  EXPECT_TRUE(test::FailsWith(device->Save({}), kErrDeviceDeleted));
  EXPECT_EQ(container->saves, 0);

  // The LID store survives deletion.
  JID lid = NewJID("2", kLidServer);
  lid.device = 12;
  const auto alt = device->GetAltJID({}, lid);
  ASSERT_OK(alt);
  EXPECT_EQ(alt->String(), "555:12@s.whatsapp.net");
  EXPECT_EQ(*device->GetAltJID({}, NewJID("1", kLegacyUserServer)), JID());
}

}  // namespace
}  // namespace ostrel::tamsel
