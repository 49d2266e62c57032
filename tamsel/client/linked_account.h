#pragma once

// For the client's tests against the sandbox: a linked device of an account, stored on a
// database of its own and logged in beside the account's phone, with a media host that serves the
// phone's app-state snapshots, and every event the client dispatches kept for the test.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tamsel/binary/attrs.h"
#include "tamsel/client/dangerous_internals.h"
#include "tamsel/client/whatsapp_client.h"
#include "tamsel/store/sql/container.h"
#include "testing/media_hosts/media_host.h"
#include "testing/sandbox/phone.h"
#include "testing/support/eventually.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel::tamsel::client_test {

using ostrel::test::Must;

// Answers the sandbox's media-connection queries with the hosts `hosts` names at each query, first
// to last.
inline void ServeMediaConn(sandbox::Sandbox& sandbox,
                           std::function<std::vector<std::string>()> hosts) {
  sandbox.Handle("iq:w:m",
                 [hosts = std::move(hosts)](sandbox::Session& session, const Node& query) {
                   std::vector<Node> named;
                   for (const std::string& host : hosts())
                     named.push_back(MakeNode("host", {{"hostname", host}}));
                   session.Send(sandbox::IQResult(
                       query, std::vector<Node>{MakeNode("media_conn",
                                                         {{"auth", std::string("media-auth")},
                                                          {"ttl", std::int64_t{300}},
                                                          {"auth_ttl", std::int64_t{600}},
                                                          {"max_buckets", std::int64_t{12}}},
                                                         std::move(named))}));
                 });
}

// A device of the account linked as `id` and `lid`, with a signed identity, saved in `container`.
inline std::shared_ptr<Device> StoredLinkedDevice(sqlstore::Container& container, const JID& id,
                                                  const JID& lid) {
  std::shared_ptr<Device> device = container.NewDevice();
  device->SetIdentity({.id = id,
                       .lid = lid,
                       .account = SignedDeviceIdentity{.details = Bytes(8, 1),
                                                       .account_signature_key = Bytes(32, 2),
                                                       .account_signature = Bytes(64, 3),
                                                       .device_signature = Bytes(64, 4)}});
  Must(container.PutDevice({}, *device));
  return device;
}

// A client of a device linked as `id` and `lid`, stored in a database of its own and set to talk
// to `sandbox`, keeping every event it dispatches. It is built unconnected; Connect logs it in.
// Its store waits `busy_timeout` for another writer of the database.
class StoredClient {
 public:
  StoredClient(sandbox::Sandbox& sandbox, const ostrel::test::TestAuthority& authority,
               const JID& id, const JID& lid, Logger log, WhatsAppClientOptions options = {},
               Duration busy_timeout = sql::ConnectionOptions{}.busy_timeout)
      : pool_(Must(sql::Pool::Open(
            {}, {{.path = database_path(), .busy_timeout = busy_timeout, .foreign_keys = true}}))),
        container_(Must(sqlstore::Container::NewWithDB(*pool_, "sqlite3", {}))) {
    Must(container_->Upgrade({}));
    device_ = StoredLinkedDevice(*container_, id, lid);
    options.service.url = sandbox.url();
    options.service.cert_root_key = sandbox.root_key();
    options.service.ca_file = authority.ca_file();
    client_ = std::make_unique<WhatsAppClient>(device_, std::move(log), std::move(options));
    client_->core().AddEventHandler([this](const Event& event) {
      const std::lock_guard lock(mutex_);
      events_.push_back(event);
    });
  }

  ~StoredClient() {
    if (!client_) return;
    client_->core().Disconnect();
    client_.reset();
  }

  // Destroys the client as it stands, connected or not; client() may not be called after.
  void DestroyClient() { client_.reset(); }

  StoredClient(const StoredClient&) = delete;
  StoredClient& operator=(const StoredClient&) = delete;

  // Connected and logged in once this returns.
  void Connect() {
    Must(client_->DangerousInternals().Connect({}));
    if (!client_->core().WaitForConnection(ostrel::test::kPatience)) {
      throw std::runtime_error("the client did not log in");
    }
  }

  WhatsAppClient& client() { return *client_; }
  Device& device() { return *device_; }
  std::string database_path() const { return dir_ / "client.db"; }
  const std::shared_ptr<Device>& shared_device() const { return device_; }

  // The events of one kind dispatched so far, in order.
  template <typename Kind>
  std::vector<Kind> Events() {
    const std::lock_guard lock(mutex_);
    std::vector<Kind> found;
    for (const Event& event : events_) {
      if (const auto* kind = std::get_if<Kind>(&event)) found.push_back(*kind);
    }
    return found;
  }

 private:
  ostrel::test::TempDir dir_;
  std::unique_ptr<sql::Pool> pool_;
  std::shared_ptr<sqlstore::Container> container_;
  std::shared_ptr<Device> device_;
  std::mutex mutex_;
  std::vector<Event> events_;  // guarded by mutex_; declared before the client, which fills it
  std::unique_ptr<WhatsAppClient> client_;
};

class LinkedAccount {
 public:
  const JID kDevice{.user = "4917012345", .device = 3, .server = std::string(kUserServer)};
  const JID kLid{.user = "81234567", .device = 3, .server = std::string(kLidServer)};

  // Connected and logged in once this returns, with the pre-keys uploaded.
  LinkedAccount() {
    ServeMediaConn(*sandbox_, [this] { return std::vector<std::string>{media_->host()}; });
    stored_.Connect();
    session_ = Must(sandbox_->WaitSession(Patient(), 0));
    Must(session_->WaitFor(Patient(), [](const Node& node) {
      return node.tag == "iq" && AttrGetter(node).OptionalString("xmlns") == "encrypt" &&
             AttrGetter(node).OptionalString("type") == "set";
    }));
  }

  static Context Patient() { return Context().WithTimeout(ostrel::test::kPatience); }

  sandbox::Sandbox& sandbox() { return *sandbox_; }
  sandbox::Phone& phone() { return phone_; }
  sandbox::Session& session() { return *session_; }
  WhatsAppClient& client() { return stored_.client(); }
  Device& device() { return stored_.device(); }
  const std::shared_ptr<Device>& shared_device() const { return stored_.shared_device(); }
  std::string database_path() const { return stored_.database_path(); }

  template <typename Kind>
  std::vector<Kind> Events() {
    return stored_.Events<Kind>();
  }
  template <typename Kind>
  int Count() {
    return static_cast<int>(Events<Kind>().size());
  }

 private:
  std::unique_ptr<sandbox::Sandbox> sandbox_ = Must(sandbox::Sandbox::Start());
  sandbox::Phone phone_{*sandbox_, kDevice, kLid};
  std::unique_ptr<ostrel::test::TestAuthority> authority_ =
      Must(ostrel::test::TestAuthority::New());
  std::unique_ptr<ostrel::test::MediaHost> media_ = Must(ostrel::test::MediaHost::Start(
      *authority_, [this](const ostrel::test::MediaRequest& request) {
        const std::string path = request.target.substr(0, request.target.find_first_of("?&"));
        const std::optional<Bytes> blob = phone_.app_state().Blob(path);
        return blob ? ostrel::test::MediaReply{.body = ToString(*blob)}
                    : ostrel::test::MediaReply{.status = 404};
      }));
  StoredClient stored_{*sandbox_, *authority_, kDevice, kLid, Logger()};
  std::shared_ptr<sandbox::Session> session_;
};

}  // namespace ostrel::tamsel::client_test
