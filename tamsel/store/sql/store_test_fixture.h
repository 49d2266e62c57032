#pragma once

// For the store's tests: a database with the client's tables and one device row.

#include <gtest/gtest.h>

#include <memory>

#include "tamsel/store/sql/container.h"
#include "tamsel/store/sql/sql_store.h"
#include "tamsel/store/sql/upgrades.h"
#include "tamsel/types/service.h"
#include "testing/support/fake_clock.h"
#include "testing/support/log_capture.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::tamsel::sqlstore::test {

inline JID PhoneJID(std::string user, std::uint16_t device = 0) {
  return JID{.user = std::move(user), .device = device, .server = std::string(kUserServer)};
}
inline JID LidJID(std::string user, std::uint16_t device = 0) {
  return JID{.user = std::move(user), .device = device, .server = std::string(kLidServer)};
}

// Inserts a device row with valid keys, so that rows of the device satisfy their foreign keys.
inline void AddDeviceRow(sql::Pool& pool, const std::string& jid) {
  const Bytes k32(32, 1), k64(64, 2);
  ostrel::test::Must(pool.Exec(
      {},
      "INSERT INTO tamsel_device (jid, registration_id, noise_key, identity_key, signed_pre_key, "
      "signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, adv_account_sig, "
      "adv_account_sig_key, adv_device_sig) VALUES (?1, 5, ?2, ?2, ?2, 1, ?3, ?2, ?2, ?3, ?2, ?3)",
      jid, k32, k64));
}

inline std::unique_ptr<sql::Pool> OpenPool(const ostrel::test::TempDir& dir) {
  return ostrel::test::Must(
      sql::Pool::Open({}, {{.path = dir / "client.db", .foreign_keys = true}}));
}

// A container on `pool`, with the client's tables.
inline std::shared_ptr<Container> UpgradedContainer(sql::Pool& pool, Logger log = {}) {
  auto container = ostrel::test::Must(Container::NewWithDB(pool, "sqlite", std::move(log)));
  ostrel::test::Must(container->Upgrade({}));
  return container;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    ostrel::test::Must(Upgrade({}, *pool_));
    AddDeviceRow(*pool_, device_.String());
  }

  std::int64_t Count(std::string_view table) {
    return ostrel::test::Must(
               pool_->QueryRow<std::int64_t>({}, fmt::format("SELECT count(*) FROM {}", table)))
        .value();
  }

  ostrel::test::TempDir dir_;
  std::unique_ptr<sql::Pool> pool_ =
      ostrel::test::Must(sql::Pool::Open({}, {{.path = dir_ / "client.db", .foreign_keys = true}}));
  ostrel::test::FakeClock clock_;
  ostrel::test::LogCapture log_;
  JID device_ = PhoneJID("100", 7);
  SQLStore store_{*pool_, device_.String(), log_.logger(), clock_};
};

}  // namespace ostrel::tamsel::sqlstore::test
