#pragma once

// For the client's tests against the sandbox: a linked device of an account, stored on a
// database of its own and logged in beside the account's phone, with messaging over its client
// and every event it dispatches kept for the test.

#include <memory>
#include <mutex>
#include <vector>

#include "tamsel/binary/attrs.h"
#include "tamsel/client/dangerous_internals.h"
#include "tamsel/client/whatsapp_client.h"
#include "tamsel/messaging/component/messaging.h"
#include "tamsel/store/sql/container.h"
#include "testing/sandbox/phone.h"
#include "testing/support/eventually.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::tamsel::client_test {

using ostrel::test::Must;

class LinkedAccount {
 public:
  const JID kDevice{.User = "4917012345", .Device = 3, .Server = std::string(kUserServer)};
  const JID kLid{.User = "81234567", .Device = 3, .Server = std::string(kLidServer)};

  // Connected and logged in once this returns, with the pre-keys uploaded. Snapshots that the
  // phone keeps are downloaded from it; the phone's key shares start the app-state sync.
  LinkedAccount() {
    Must(container_->Upgrade({}));
    device_->SetIdentity({.ID = kDevice,
                          .LID = kLid,
                          .Account = SignedDeviceIdentity{.Details = Bytes(8, 1),
                                                          .AccountSignatureKey = Bytes(32, 2),
                                                          .AccountSignature = Bytes(64, 3),
                                                          .DeviceSignature = Bytes(64, 4)}});
    Must(container_->PutDevice({}, *device_));
    client_ = std::make_unique<WhatsAppClient>(
        device_, Logger(),
        AppStateLinks{.download = [this](const Context& ctx,
                                         const WAServerSync::ExternalBlobReference& blob) {
          return phone_.app_state().Download(ctx, blob);
        }});
    client_->core().service.url = sandbox_->url();
    client_->core().service.cert_root_key = sandbox_->root_key();
    client_->core().AddEventHandler([this](const Event& event) {
      const std::lock_guard lock(mutex_);
      events_.push_back(event);
    });
    messaging_ = std::make_unique<Messaging>(
        client_->core(),
        Messaging::Settings{.on_app_state_keys = [this](const std::vector<Bytes>& key_ids) {
          client_->app_state().HandleKeyShare(key_ids);
        }});
    Must(client_->DangerousInternals().Connect({}));
    if (!client_->core().WaitForConnection(ostrel::test::kPatience)) {
      throw std::runtime_error("the client did not log in");
    }
    session_ = Must(sandbox_->WaitSession(Patient(), 0));
    Must(session_->WaitFor(Patient(), [](const Node& node) {
      return node.Tag == "iq" && AttrGetter(node).OptionalString("xmlns") == "encrypt" &&
             AttrGetter(node).OptionalString("type") == "set";
    }));
  }

  ~LinkedAccount() {
    client_->core().Disconnect();
    messaging_.reset();
    client_.reset();
  }

  static Context Patient() { return Context().WithTimeout(ostrel::test::kPatience); }

  sandbox::Sandbox& sandbox() { return *sandbox_; }
  sandbox::Phone& phone() { return phone_; }
  sandbox::Session& session() { return *session_; }
  WhatsAppClient& client() { return *client_; }
  Device& device() { return *device_; }

  template <typename Kind>
  std::vector<Kind> Events() {
    const std::lock_guard lock(mutex_);
    std::vector<Kind> found;
    for (const Event& event : events_) {
      if (const auto* kind = std::get_if<Kind>(&event)) found.push_back(*kind);
    }
    return found;
  }
  template <typename Kind>
  int Count() {
    return static_cast<int>(Events<Kind>().size());
  }

 private:
  std::unique_ptr<sandbox::Sandbox> sandbox_ = Must(sandbox::Sandbox::Start());
  sandbox::Phone phone_{*sandbox_, kDevice, kLid};
  ostrel::test::TempDir dir_;
  std::unique_ptr<sql::Pool> pool_ =
      Must(sql::Pool::Open({}, {{.path = dir_ / "client.db", .foreign_keys = true}}));
  std::shared_ptr<sqlstore::Container> container_ =
      Must(sqlstore::Container::NewWithDB(*pool_, "sqlite3", {}));
  std::shared_ptr<Device> device_ = container_->NewDevice();
  std::mutex mutex_;
  std::vector<Event> events_;  // guarded by mutex_; declared before the client, which fills it
  std::unique_ptr<WhatsAppClient> client_;
  std::unique_ptr<Messaging> messaging_;
  std::shared_ptr<sandbox::Session> session_;
};

}  // namespace ostrel::tamsel::client_test
