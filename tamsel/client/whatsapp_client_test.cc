#include "tamsel/client/whatsapp_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/defer.h"
#include "tamsel/binary/attrs.h"
#include "tamsel/client/dangerous_internals.h"
#include "tamsel/client/linked_account.h"
#include "tamsel/messaging/recent_messages.h"
#include "tamsel/store/noop_store.h"
#include "tamsel/store/sql/container.h"
#include "tamsel/store/sql/store_test_fixture.h"
#include "testing/media_hosts/media_host.h"
#include "testing/sandbox/network.h"
#include "testing/sandbox/phone.h"
#include "testing/sandbox/sandbox.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/log_capture.h"
#include "testing/support/must.h"
#include "testing/support/proxy_process.h"
#include "testing/support/temp_dir.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waServerSync/WAServerSync.pb.h"

namespace ostrel::tamsel {
namespace {

// A linked device whose stores keep nothing.
std::shared_ptr<Device> UnstoredDevice() {
  auto store = std::make_shared<NoopStore>(Error("not kept in this test"));
  auto device = Device::New({}, store, nullptr);
  device->SetIdentity({.id = JID{.user = "4917012345", .device = 3, .server = "s.whatsapp.net"}});
  device->SetAllStores(store);
  return device;
}

TEST(WhatsAppClientTest, FacadesShareTheClientAndComponentsHandleTheirNodes) {
  auto sandbox = test::Must(sandbox::Sandbox::Start());
  test::LogCapture logs;
  auto store = std::make_shared<NoopStore>(Error("not kept in this test"));
  auto device = Device::New({}, store, nullptr);
  const JID own{.user = "4917012345", .device = 3, .server = "s.whatsapp.net"};
  device->SetIdentity({.id = own});
  device->SetAllStores(store);
  // Declared before the client, which may still dispatch while it is destroyed.
  std::mutex mutex;
  std::vector<Event> events;
  WhatsAppClient client(device, logs.logger());
  client.core().service.url = sandbox->url();
  client.core().service.cert_root_key = sandbox->root_key();
  client.core().AddEventHandler([&](const Event& event) {
    const std::lock_guard lock(mutex);
    events.push_back(event);
  });

  ASSERT_OK(client.DangerousInternals().Connect({}));
  ASSERT_TRUE(client.core().WaitForConnection(test::kPatience));
  // A second facade sees the same connection.
  EXPECT_TRUE(test::FailsWith(client.DangerousInternals().Connect({}), kErrAlreadyConnected));

  // A text message outside the frames is logged and dropped; the connection goes on.
  auto session = test::Must(sandbox->WaitSession(Context().WithTimeout(test::kPatience), 0));
  ASSERT_TRUE(session->SendText("not a frame"));
  EXPECT_TRUE(
      test::Eventually([&] { return logs.Contains("Got unexpected websocket message type 1"); }));

  // A call node from the service reaches the calls component through the handler table.
  const JID alice{.user = "4915550001", .server = "s.whatsapp.net"};
  session->Send(MakeNode("call", {{"from", alice}, {"id", std::string("c1")}},
                         std::vector{MakeNode("offer", {{"call-id", std::string("X")}})}));
  const Node ack = test::Must(session->WaitFor(Context().WithTimeout(test::kPatience),
                                               [](const Node& n) { return n.tag == "ack"; }));
  EXPECT_EQ(AttrGetter(ack).OptionalString("class"), "call");
  EXPECT_TRUE(test::Eventually([&] {
    const std::lock_guard lock(mutex);
    int offers = 0;
    for (const Event& event : events) offers += std::holds_alternative<events::CallOffer>(event);
    return offers == 1;
  }));
}

TEST(WhatsAppClientTest, AppStateSyncAsksThroughTheCoreAndReportsToItsHandlers) {
  auto sandbox = test::Must(sandbox::Sandbox::Start());
  // A stored device: the sync keeps its version rows.
  test::TempDir dir;
  auto pool = test::Must(sql::Pool::Open({}, {{.path = dir / "client.db", .foreign_keys = true}}));
  auto container = test::Must(sqlstore::Container::NewWithDB(*pool, "sqlite3", {}));
  ASSERT_OK(container->Upgrade({}));
  std::shared_ptr<Device> device = container->NewDevice();
  device->SetIdentity({.id = JID{.user = "4917012345", .device = 3, .server = "s.whatsapp.net"},
                       .account = SignedDeviceIdentity{.details = Bytes(8, 1),
                                                       .account_signature_key = Bytes(32, 2),
                                                       .account_signature = Bytes(64, 3),
                                                       .device_signature = Bytes(64, 4)}});
  ASSERT_OK(container->PutDevice({}, *device));
  std::mutex mutex;
  std::vector<Event> events;
  WhatsAppClient client(device, Logger());
  client.core().service.url = sandbox->url();
  client.core().service.cert_root_key = sandbox->root_key();
  client.core().AddEventHandler([&](const Event& event) {
    const std::lock_guard lock(mutex);
    events.push_back(event);
  });
  // The collection is empty on the server.
  sandbox->Handle("iq:w:sync:app:state", [](sandbox::Session& session, const Node& query) {
    session.Send(sandbox::IQResult(
        query,
        std::vector{MakeNode(
            "sync", {},
            std::vector{MakeNode("collection", {{"name", std::string("critical_block")}})})}));
  });
  ASSERT_OK(client.DangerousInternals().Connect({}));
  ASSERT_TRUE(client.core().WaitForConnection(test::kPatience));

  ASSERT_OK(client.app_state().FetchAppState(Context().WithTimeout(test::kPatience),
                                             "critical_block", true, false));
  const std::lock_guard lock(mutex);
  int completions = 0;
  for (const Event& event : events) {
    if (const auto* done = std::get_if<events::AppStateSyncComplete>(&event)) {
      completions += done->name == "critical_block";
    }
  }
  EXPECT_EQ(completions, 1);
}

// A first connect that the network breaks during the handshake, by a reset or by never
// answering, is retried in the background as a refused dial would be, and the client logs in.
TEST(WhatsAppClientTest, AFirstConnectBrokenByTheNetworkIsRetried) {
  using Fault = sandbox::Sandbox::HandshakeFault;
  const struct {
    std::string_view name;
    Fault fault;
  } cases[] = {{"reset", Fault::kReset}, {"never answered", Fault::kSilent}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sandbox = test::Must(sandbox::Sandbox::Start());
    sandbox->BreakHandshakes(c.fault, 1);
    WhatsAppClient client(
        UnstoredDevice(), Logger(),
        {.service = {.url = sandbox->url(), .cert_root_key = sandbox->root_key()}});
    client.core().initial_auto_reconnect = true;
    client.core().timings.handshake_wait = std::chrono::milliseconds(200);
    client.core().timings.reconnect_step = std::chrono::milliseconds(1);
    std::atomic<int> disconnected = 0;
    client.core().AddEventHandler([&](const Event& event) {
      disconnected += std::holds_alternative<events::Disconnected>(event);
    });
    ASSERT_OK(client.core().Connect());
    EXPECT_TRUE(client.core().WaitForConnection(test::kPatience));
    EXPECT_EQ(sandbox->connection_attempts(), 2);
    EXPECT_EQ(disconnected, 1);
    client.core().Disconnect();
  }
}

// A fresh device in the client's tables, its client pointed at the sandbox, and the phone that
// links it.
class UnpairedClientTest : public ::testing::Test {
 protected:
  UnpairedClientTest() { client_.core().timings.reconnect_step = std::chrono::milliseconds(1); }

  std::unique_ptr<sandbox::Sandbox> sandbox_ = test::Must(sandbox::Sandbox::Start());
  sandbox::Phone phone_{*sandbox_, sqlstore::test::PhoneJID("15550100", 4),
                        sqlstore::test::LidJID("777", 4)};
  test::TempDir dir_;
  std::unique_ptr<sql::Pool> pool_ = sqlstore::test::OpenPool(dir_);
  std::shared_ptr<sqlstore::Container> container_ = sqlstore::test::UpgradedContainer(*pool_);
  test::LogCapture logs_;
  std::atomic<int> paired_{0};  // before the client, whose handlers may run until it goes
  std::atomic<int> test_codes_{0};
  WhatsAppClient client_{
      container_->NewDevice(),
      logs_.logger(),
      {.service = {.url = sandbox_->url(), .cert_root_key = sandbox_->root_key()}}};
  const Context patience_ = Context().WithTimeout(test::kPatience);
};

// The phone's answer to a typed code arrives as a notification, which the client's own handler
// table hands to its pairing.
TEST_F(UnpairedClientTest, PairsByCodeThroughItsOwnNotificationHandler) {
  client_.core().AddEventHandler([this](const Event& event) {
    paired_ += std::holds_alternative<events::PairSuccess>(event);
  });
  ASSERT_OK(client_.core().Connect());
  ASSERT_TRUE(test::Eventually([&] { return client_.core().IsConnected(); }));
  std::string code = test::Must(client_.pairing().PairPhone(patience_, "15550100", true, 1, "x"));
  code.erase(4, 1);
  auto session = test::Must(sandbox_->WaitSession(patience_, 0));
  ASSERT_OK(phone_.EnterCode(*session, code));
  ASSERT_OK(phone_.AwaitConfirmation(patience_, *session));
  EXPECT_TRUE(test::Eventually([&] { return paired_ == 1; }));
  EXPECT_TRUE(test::Eventually([&] { return client_.core().IsLoggedIn(); }));
  EXPECT_EQ(client_.core().Store()->GetJID().user, "15550100");
}

// The service's pairing requests are taken only from the service itself and with one child:
// only the last of these three is answered and shows its code.
TEST_F(UnpairedClientTest, OnlyTheServiceAsksToPair) {
  client_.core().AddEventHandler([this](const Event& event) {
    if (const auto* qr = std::get_if<events::QR>(&event)) {
      test_codes_ += std::ranges::count_if(
          qr->codes, [](const std::string& code) { return code.starts_with("test-ref,"); });
    }
  });
  ASSERT_OK(client_.core().Connect());
  auto session = test::Must(sandbox_->WaitSession(patience_, 0));
  const auto request = [](const std::string& id, const JID& from, std::size_t children) {
    return MakeNode("iq", {{"from", from}, {"type", std::string("set")}, {"id", id}},
                    std::vector<Node>(
                        children, MakeNode("pair-device", {},
                                           std::vector{MakeNode("ref", {}, ToBytes("test-ref"))})));
  };
  session->Send(request("r1", JID{.user = "5", .server = std::string(kUserServer)}, 1));
  session->Send(request("r2", kServerJID, 2));
  session->Send(request("r3", kServerJID, 1));
  ASSERT_TRUE(test::Eventually([&] { return test_codes_ == 1; }));
  // The code is shown before the answer reaches the sandbox: wait for the answer, which comes
  // after any to the two requests before it.
  std::vector<std::string> answered;
  EXPECT_TRUE(test::Eventually([&] {
    answered.clear();
    for (const Node& node : session->Received()) {
      AttrUtility attrs = AttrGetter(node);
      const std::string id = attrs.OptionalString("id");
      // The sandbox's own request to pair is answered as well.
      if (node.tag == "iq" && attrs.OptionalString("type") == "result" && id.starts_with("r")) {
        answered.push_back(id);
      }
    }
    return std::ranges::find(answered, "r3") != answered.end();
  }));
  EXPECT_EQ(answered, std::vector<std::string>{"r3"});
  EXPECT_EQ(test_codes_, 1);
}

// A QR channel that its reader drops before it closed takes its event handler with it. Dropped
// before its first code it leaves the connection alone; dropped while a code is shown it also
// ends the pairing's connection, as the end of the reader's context would. The handler goes only
// once the connection has been dealt with.
TEST_F(UnpairedClientTest, ADroppedQRChannelEndsAsItsContextWould) {
  sandbox_->OnLogin([](sandbox::Session&) {});  // the service asks to pair when the test says
  std::atomic<int> disconnects = 0;
  client_.core().SetDisconnectHook("test", [&] { ++disconnects; });
  const Defer forget([&] { client_.core().SetDisconnectHook("test", {}); });
  const std::size_t handlers = client_.core().EventHandlerCount();
  const auto handler_removed = [&] {
    return test::Eventually([&] { return client_.core().EventHandlerCount() == handlers; });
  };

  auto waiting = test::Must(client_.pairing().GetQRChannel(patience_));
  EXPECT_EQ(client_.core().EventHandlerCount(), handlers + 1);
  ASSERT_OK(client_.core().Connect());
  auto session = test::Must(sandbox_->WaitSession(patience_, 0));
  waiting.reset();
  EXPECT_TRUE(handler_removed());
  EXPECT_EQ(disconnects, 0);
  EXPECT_TRUE(client_.core().IsConnected());
  client_.core().Disconnect();
  disconnects = 0;

  auto showing = test::Must(client_.pairing().GetQRChannel(patience_));
  ASSERT_OK(client_.core().Connect());
  session = test::Must(sandbox_->WaitSession(patience_, 1));
  std::vector<Node> refs;
  for (int i = 1; i <= 6; ++i)
    refs.push_back(MakeNode("ref", {}, ToBytes(fmt::format("ref-{}", i))));
  session->Send(MakeNode(
      "iq", {{"from", kServerJID}, {"id", std::string("pair-1")}, {"type", std::string("set")}},
      std::vector{MakeNode("pair-device", {}, std::move(refs))}));
  const auto first = test::Must(showing->Next(patience_));
  ASSERT_TRUE(first && first->event == "code");
  showing.reset();
  EXPECT_TRUE(handler_removed());
  EXPECT_EQ(disconnects, 1);
  EXPECT_FALSE(client_.core().IsConnected());
}

// A QR channel dropped while a code is shown, just as its client goes, ends the pairing's
// connection while every part that a disconnect reaches still stands. The test's own disconnect
// hook, which runs before the messaging part's, holds that disconnect up a little, so that the
// client's parts would be going meanwhile were they free to. For the address sanitizer.
TEST_F(UnpairedClientTest, AQRChannelDroppedAsItsClientGoesDisconnectsBeforeItsPartsGo) {
  const std::thread::id test_thread = std::this_thread::get_id();
  std::atomic<bool> going = false;
  std::atomic<int> held = 0;
  auto client = std::make_unique<WhatsAppClient>(
      container_->NewDevice(), Logger(),
      WhatsAppClientOptions{
          .service = {.url = sandbox_->url(), .cert_root_key = sandbox_->root_key()}});
  client->core().SetDisconnectHook("a pause", [&] {
    if (!going || std::this_thread::get_id() == test_thread) return;
    ++held;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  auto codes = test::Must(client->pairing().GetQRChannel(patience_));
  ASSERT_OK(client->core().Connect());
  const auto first = test::Must(codes->Next(patience_));
  ASSERT_TRUE(first && first->event == "code");
  going = true;
  codes.reset();
  client.reset();
  EXPECT_EQ(held, 1) << "the channel's end disconnected the client";
}

// A transport goes where a proxy would.
TEST(WhatsAppClientTest, ATransportIsPlacedAsAProxyWouldBe) {
  struct Case {
    SetProxyOptions options;
    bool prelogin, paired, media;
  };
  const Case cases[] = {
      {{}, true, true, true},
      {{.no_websocket = true}, false, false, true},
      {{.only_login = true}, true, false, true},
      {{.no_media = true}, true, true, false},
  };
  for (const Case& c : cases) {
    WhatsAppClient client(Device::New({}, nullptr, nullptr), Logger());
    const DialSettings transport{.proxy = "socks5://127.0.0.1:9", .ca_file = "/ca.pem"};
    client.DangerousInternals().SetTransport(transport, c.options);
    EXPECT_EQ(client.core().UpgradeDialSettings(false).proxy == transport.proxy, c.prelogin);
    EXPECT_EQ(client.core().UpgradeDialSettings(true).proxy == transport.proxy, c.paired);
    EXPECT_EQ(client.core().MediaDialSettings().ca_file == transport.ca_file, c.media);
  }
}

// Each of the three transports can be replaced alone.
TEST(WhatsAppClientTest, EachTransportCanBeReplacedAlone) {
  WhatsAppClient client(Device::New({}, nullptr, nullptr), Logger());
  client.core().SetPreLoginHTTPClient({.proxy = "socks5://127.0.0.1:1"});
  client.core().SetWebsocketHTTPClient({.proxy = "socks5://127.0.0.1:2"});
  client.core().SetMediaHTTPClient({.proxy = "socks5://127.0.0.1:3", .ca_file = "/ca.pem"});
  EXPECT_EQ(client.core().UpgradeDialSettings(false).proxy, "socks5://127.0.0.1:1");
  EXPECT_EQ(client.core().UpgradeDialSettings(true).proxy, "socks5://127.0.0.1:2");
  EXPECT_EQ(client.core().MediaDialSettings().proxy, "socks5://127.0.0.1:3");
  EXPECT_EQ(client.core().MediaDialSettings().ca_file, "/ca.pem");
  // A proxy function replaces all three, as a fresh transport.
  client.core().SetProxy([](std::string_view) { return std::string(); });
  EXPECT_TRUE(client.core().MediaDialSettings().proxy.empty());
  EXPECT_TRUE(client.core().MediaDialSettings().proxy_for);
  EXPECT_EQ(client.core().UpgradeDialSettings(true), client.core().UpgradeDialSettings(false));
}

// A proxy function is asked for every connection by its URL: the upgrade and each media request
// go where it says, here through a real HTTP proxy.
TEST(WhatsAppClientTest, AProxyFunctionChoosesTheProxyOfEachConnection) {
  const auto proxy = test::Must(test::ProxyProcess::StartHttp());
  const auto authority = test::Must(test::TestAuthority::New());
  const auto host = test::Must(test::MediaHost::Start(*authority, [](const test::MediaRequest&) {
    return test::MediaReply{.body = R"({"direct_path":"/blob?x=1"})"};
  }));
  auto sandbox = test::Must(sandbox::Sandbox::Start());
  client_test::ServeMediaConn(*sandbox, [&] { return std::vector<std::string>{host->host()}; });
  const std::shared_ptr<Device> device = UnstoredDevice();
  WhatsAppClient client(device, Logger(),
                        {.service = {.url = sandbox->url(),
                                     .cert_root_key = sandbox->root_key(),
                                     .ca_file = authority->ca_file()}});
  std::mutex mutex;
  std::vector<std::string> asked;  // guarded by mutex
  client.core().SetProxy([&](std::string_view url) {
    const std::lock_guard lock(mutex);
    asked.emplace_back(url);
    return proxy->url();
  });
  ASSERT_OK(client.DangerousInternals().Connect({}));
  ASSERT_TRUE(client.core().WaitForConnection(test::kPatience));
  ASSERT_OK(
      client.media().Upload(Context().WithTimeout(test::kPatience), "blob", MediaType::kAppState));
  const std::lock_guard lock(mutex);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], sandbox->url());
  EXPECT_TRUE(asked[1].starts_with("https://" + host->host() + "/mms/")) << asked[1];
}

// App-state blobs kept on the media hosts download through the client's media part, which dials
// with a transport set after the client was built.
TEST(WhatsAppClientTest, AppStateBlobsDownloadThroughTheMediaPartAndItsTransport) {
  const auto authority = test::Must(test::TestAuthority::New());
  std::mutex mutex;
  std::string stored;  // guarded by mutex
  const auto host =
      test::Must(test::MediaHost::Start(*authority, [&](const test::MediaRequest& request) {
        const std::lock_guard lock(mutex);
        if (request.method == "POST") {
          stored = request.body;
          return test::MediaReply{.body = R"({"direct_path":"/blob?x=1"})"};
        }
        return test::MediaReply{.body = stored};
      }));
  auto sandbox = test::Must(sandbox::Sandbox::Start());
  client_test::ServeMediaConn(*sandbox, [&] { return std::vector<std::string>{host->host()}; });
  const std::shared_ptr<Device> device = UnstoredDevice();
  WhatsAppClient client(device, Logger(),
                        {.service = {.url = sandbox->url(), .cert_root_key = sandbox->root_key()}});
  ASSERT_OK(client.DangerousInternals().Connect({}));
  ASSERT_TRUE(client.core().WaitForConnection(test::kPatience));
  const Context patience = Context().WithTimeout(test::kPatience);

  const auto untrusted = client.media().Upload(patience, "snapshot", MediaType::kAppState);
  EXPECT_THAT(test::ErrorText(untrusted), ::testing::HasSubstr("certificate"))
      << "the hosts' authority is not trusted yet";
  client.DangerousInternals().SetTransport({.ca_file = authority->ca_file()});
  const UploadResponse uploaded =
      test::Must(client.media().Upload(patience, "snapshot", MediaType::kAppState));
  WAServerSync::ExternalBlobReference blob;
  blob.set_mediakey(ToString(uploaded.media_key));
  blob.set_directpath(uploaded.direct_path);
  blob.set_filesha256(ToString(uploaded.file_sha256));
  blob.set_fileencsha256(ToString(uploaded.file_enc_sha256));
  blob.set_filesizebytes(uploaded.file_length);
  EXPECT_EQ(ToString(test::Must(
                client.DangerousInternals().DownloadExternalAppStateBlob(patience, blob))),
            "snapshot");
}

// Pairing gives a device its stores after the client was built: a client that keeps what it
// sends for retry receipts keeps it in the stores that the pairing brought.
TEST(WhatsAppClientTest, AClientPairedByQRKeepsWhatItSendsInItsNewRetryStore) {
  auto sandbox = test::Must(sandbox::Sandbox::Start());
  const JID linked = sqlstore::test::PhoneJID("15550100", 4);
  sandbox::Phone phone(*sandbox, linked, sqlstore::test::LidJID("777", 4));
  sandbox::Network network(*sandbox, linked.ToNonAD(), sqlstore::test::LidJID("777"),
                           phone.identity());
  test::TempDir dir;
  auto pool = sqlstore::test::OpenPool(dir);
  auto container = sqlstore::test::UpgradedContainer(*pool);
  WhatsAppClientOptions options{
      .service = {.url = sandbox->url(), .cert_root_key = sandbox->root_key()}};
  options.messaging.use_retry_message_store = true;
  WhatsAppClient client(container->NewDevice(), Logger(), options);
  const Context patience = Context().WithTimeout(test::kPatience);

  auto codes = test::Must(client.pairing().GetQRChannel(patience));
  ASSERT_OK(client.core().Connect());
  const std::optional<QRChannelItem> code = test::Must(codes->Next(patience));
  ASSERT_TRUE(code);
  auto pairing_session = test::Must(sandbox->WaitSession(patience, 0));
  ASSERT_OK(phone.Scan(*pairing_session, code->code));
  ASSERT_OK(phone.AwaitConfirmation(patience, *pairing_session));
  ASSERT_OK(network.WaitLinked(patience, linked));

  const JID contact{.user = "4915550001", .server = std::string(kUserServer)};
  WAWebProtobufsE2E::Message hello;
  hello.set_conversation("kept for retries");
  auto [response, sent] = client.messaging().SendMessage(patience, contact, hello);
  ASSERT_OK(sent);
  ASSERT_OK(network.WaitRead(patience, contact.user, response.id));
  const OutgoingEvent kept =
      test::Must(client.core().Store()->EventBuf()->GetOutgoingEvent({}, contact, {}, response.id));
  ASSERT_TRUE(kept.plaintext);
  EXPECT_EQ(test::Must(ParseRecentMessage(kept.format, *kept.plaintext)).wa->conversation(),
            "kept for retries");
  client.core().Disconnect();
}

// A sync key the device lacks is asked of the account's own devices, as a peer message that
// messaging encrypts for the primary one. (The stand-in phone opens no session with the devices it
// links, so the encryption is as far as the request gets here.)
TEST_F(UnpairedClientTest, AMissingSyncKeyIsAskedOfTheOwnDevices) {
  auto codes = test::Must(client_.pairing().GetQRChannel(patience_));
  ASSERT_OK(client_.core().Connect());
  const std::optional<QRChannelItem> code = test::Must(codes->Next(patience_));
  ASSERT_TRUE(code);
  auto pairing_session = test::Must(sandbox_->WaitSession(patience_, 0));
  ASSERT_OK(phone_.Scan(*pairing_session, code->code));
  ASSERT_OK(phone_.AwaitConfirmation(patience_, *pairing_session));
  ASSERT_TRUE(test::Eventually([&] { return client_.core().IsLoggedIn(); }));

  // The server's patch is under a key the device was never given.
  WAServerSync::SyncdPatch patch;
  patch.mutable_version()->set_version(1);
  patch.mutable_keyid()->set_id("missing key");
  sandbox_->Handle("iq:w:sync:app:state", [&](sandbox::Session& session, const Node& query) {
    Node patches = MakeNode("patches", {},
                            std::vector{MakeNode("patch", {}, ToBytes(patch.SerializeAsString()))});
    Node collection =
        MakeNode("collection", {{"name", std::string("regular")}}, std::vector{std::move(patches)});
    session.Send(sandbox::IQResult(
        query, std::vector{MakeNode("sync", {}, std::vector{std::move(collection)})}));
  });
  EXPECT_TRUE(test::FailsWith(client_.app_state().FetchAppState(patience_, "regular", false, false),
                              appstate::kErrKeyNotFound));
  EXPECT_TRUE(test::Eventually([&] {
    return logs_.Contains("failed to encrypt peer message for 15550100@s.whatsapp.net");
  })) << logs_.Text();
}

}  // namespace
}  // namespace ostrel::tamsel
