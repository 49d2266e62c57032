#pragma once

// For the account's tests: a linked device over a real client store, and a stand-in for the
// client that records what is sent and reported, and answers queries from a script.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tamsel/account/account_link.h"
#include "tamsel/connection/errors.h"
#include "tamsel/store/sql/lid_map.h"
#include "tamsel/store/sql/sql_store.h"
#include "tamsel/store/sql/upgrades.h"
#include "tamsel/types/service.h"
#include "testing/support/log_capture.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::tamsel::test {

inline JID J(std::string_view text) { return ostrel::test::Must(ParseJID(text)); }
inline JID Phone(std::string user, std::uint16_t device = 0) {
  return JID{.user = std::move(user), .device = device, .server = std::string(kUserServer)};
}
inline JID Lid(std::string user, std::uint16_t device = 0) {
  return JID{.user = std::move(user), .device = device, .server = std::string(kLidServer)};
}

class NullContainer : public DeviceContainer {
 public:
  Result<void> PutDevice(const Context&, Device&) override { return {}; }
  Result<void> DeleteDevice(const Context&, Device&) override { return {}; }
};

inline std::vector<Node> Kids(std::initializer_list<Node> nodes) { return nodes; }

// An answer "result" node around `children`.
inline Node ResultNode(std::vector<Node> children = {}) {
  return MakeNode("iq", {{"type", std::string("result")}}, std::move(children));
}

class AccountFixture : public ::testing::Test {
 protected:
  AccountFixture() {
    ostrel::test::Must(sqlstore::Upgrade({}, *pool_));
    const Bytes k32(32, 1), k64(64, 2);
    ostrel::test::Must(pool_->Exec(
        {},
        "INSERT INTO tamsel_device (jid, registration_id, noise_key, identity_key, "
        "signed_pre_key, signed_pre_key_id, signed_pre_key_sig, adv_key, adv_details, "
        "adv_account_sig, adv_account_sig_key, adv_device_sig) VALUES (?1, 5, ?2, ?2, ?2, 1, ?3, "
        "?2, ?2, ?3, ?2, ?3)",
        own_.String(), k32, k64));
    device_ = Device::New(log_.logger(), std::make_shared<NullContainer>(), lids_);
    device_->SetAllStores(
        std::make_shared<sqlstore::SQLStore>(*pool_, own_.String(), log_.logger()));
    device_->SetIdentity({.id = own_, .lid = own_lid_});
    device_->SetPushName("Me");
  }

  AccountLink Link() {
    return {
        .send_node = [this](const Context&, const Node& node) -> Result<void> {
          const std::lock_guard lock(mutex_);
          sent_.push_back(node);
          if (send_error_) return Fail(*send_error_);
          return {};
        },
        .send_iq = [this](const Context&, InfoQuery query) -> Result<Node> {
          const std::lock_guard lock(mutex_);
          queries_.push_back(query);
          if (answers_.empty()) return Fail(kErrIQTimedOut);
          Result<Node> answer = std::move(answers_.front());
          answers_.pop_front();
          return answer;
        },
        .dispatch =
            [this](const Event& event) {
              const std::lock_guard lock(mutex_);
              events_.push_back(event);
              return fail_dispatch_;
            },
        .device = device_,
        .log = log_.logger(),
    };
  }

  void Answer(Result<Node> answer) {
    const std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }

  // The events of one type, in order.
  template <typename T>
  std::vector<T> Events() {
    const std::lock_guard lock(mutex_);
    std::vector<T> found;
    for (const Event& event : events_) {
      if (const T* typed = std::get_if<T>(&event)) found.push_back(*typed);
    }
    return found;
  }

  // The content node of the only query sent.
  const Node& OnlyContent() {
    EXPECT_EQ(queries_.size(), 1u);
    static const Node kNone;
    if (queries_.empty()) return kNone;
    const auto* nodes = std::get_if<std::vector<Node>>(&queries_.back().content);
    if (nodes == nullptr || nodes->empty()) return kNone;
    return nodes->front();
  }

  static Error IQErrorOf(int code, std::string text) {
    return MakeIQError({.code = code, .text = std::move(text)});
  }

  ostrel::test::LogCapture log_;
  ostrel::test::TempDir dir_;
  std::unique_ptr<sql::Pool> pool_ =
      ostrel::test::Must(sql::Pool::Open({}, {{.path = dir_ / "client.db", .foreign_keys = true}}));
  std::shared_ptr<sqlstore::CachedLIDMap> lids_ =
      std::make_shared<sqlstore::CachedLIDMap>(*pool_, log_.logger());
  JID own_ = Phone("100", 7);
  JID own_lid_ = Lid("900", 7);
  std::shared_ptr<Device> device_;

  std::mutex mutex_;
  std::vector<Node> sent_;
  std::vector<InfoQuery> queries_;
  std::deque<Result<Node>> answers_;
  std::vector<Event> events_;
  std::optional<Error> send_error_;
  bool fail_dispatch_ = false;
};

}  // namespace ostrel::tamsel::test
