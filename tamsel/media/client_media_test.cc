// Media through a real client: its media connection query, its node sending and its events.

#include <gtest/gtest.h>

#include "tamsel/connection/client.h"
#include "tamsel/media/media.h"
#include "tamsel/media/media_retry.h"
#include "tamsel/store/noop_store.h"
#include "testing/media_hosts/media_host.h"
#include "testing/sandbox/sandbox.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/log_capture.h"
#include "testing/support/must.h"

namespace ostrel::tamsel {
namespace {

using test::Must;

// Accepts each save and delete and keeps nothing, so a device can be used without a database.
class NullContainer : public DeviceContainer {
 public:
  Result<void> PutDevice(const Context&, Device&) override { return {}; }
  Result<void> DeleteDevice(const Context&, Device&) override { return {}; }
};

TEST(ClientMediaTest, UploadsDownloadsAndRetriesThroughTheClient) {
  const auto authority = Must(test::TestAuthority::New());
  // Guards blobs, which the host's handler may reach from a thread other than the test's.
  std::mutex mutex;
  std::map<std::string, std::string> blobs;
  const auto host = Must(test::MediaHost::Start(*authority, [&](const test::MediaRequest& request) {
    const std::lock_guard lock(mutex);
    if (request.method == "POST") {
      // Whatever path the upload posts to, the body is kept under the direct path that the reply
      // names. That path already holds a query, so the download has to go on with '&'.
      blobs["/stored?x=1"] = request.body;
      return test::MediaReply{.body = R"({"direct_path":"/stored?x=1"})"};
    }
    // A download asks for "/stored?x=1&hash=...", and cutting at the first '&' gives the key back.
    // Without an '&' the target stays whole.
    const std::string path = request.target.substr(0, request.target.find('&'));
    return blobs.contains(path) ? test::MediaReply{.body = blobs[path]}
                                : test::MediaReply{.status = 404};
  }));

  auto sandbox = Must(sandbox::Sandbox::Start());
  sandbox->set_server_prekey_count(1000);
  std::atomic<int> media_queries = 0;
  sandbox->Handle("iq:w:m", [&](sandbox::Session& session, const Node& node) {
    // Counted to show further down that upload and download share one query; the ttl of 300 keeps
    // the first answer usable for both.
    ++media_queries;
    session.Send(sandbox::IQResult(
        node, std::vector<Node>{
                  MakeNode("media_conn",
                           {{"auth", "token"},
                            {"ttl", std::int64_t{300}},
                            {"auth_ttl", std::int64_t{600}},
                            {"max_buckets", std::int64_t{12}}},
                           std::vector<Node>{MakeNode("host", {{"hostname", host->host()}})})}));
  });

  test::LogCapture logs;
  auto device = Device::New({}, std::make_shared<NullContainer>(), nullptr);
  device->SetIdentity({.id = JID{.user = "4917012345", .device = 3, .server = "s.whatsapp.net"}});
  device->SetAllStores(std::make_shared<NoopStore>(Error("not kept in this test")));
  Client client(device, logs.logger());
  // Set before Connect(), which needs them. The media host was started with the same authority, so
  // this CA file covers its certificate too.
  client.service.url = sandbox->url();
  client.service.cert_root_key = sandbox->root_key();
  client.service.ca_file = authority->ca_file();
  std::mutex events_mutex;
  std::vector<MediaRetry> retries;
  client.AddEventHandler([&](const Event& event) {
    if (const auto* retry = std::get_if<events::MediaRetry>(&event)) {
      const std::lock_guard lock(events_mutex);
      retries.push_back(*retry);
    }
  });
  ASSERT_OK(client.Connect());
  ASSERT_TRUE(client.WaitForConnection(test::kPatience));

  ClientMediaConnection connection(client);
  MediaClient media(connection, client);
  // The 7 bytes make one 16-byte block with 9 bytes of padding, followed by the 10-byte MAC.
  // Upload returns the key, path and hashes with which Download then finds, checks and decrypts
  // the blob.
  ASSERT_OK_AND_ASSIGN(const UploadResponse uploaded,
                       media.Upload({}, "a photo", MediaType::kImage));
  ASSERT_OK_AND_ASSIGN(const Bytes downloaded,
                       media.Download({}, {.media_type = MediaType::kImage,
                                           .direct_path = uploaded.direct_path,
                                           .media_key = ToString(uploaded.media_key),
                                           .file_enc_sha256 = ToString(uploaded.file_enc_sha256),
                                           .file_sha256 = ToString(uploaded.file_sha256),
                                           .file_length = uploaded.file_length}));
  EXPECT_EQ(ToString(downloaded), "a photo");
  EXPECT_EQ(media_queries.load(), 1);  // cached for its time to live

  ClientMediaRetryLink link(client);
  const JID chat{.user = "4915555", .server = "s.whatsapp.net"};
  ASSERT_OK(SendMediaRetryReceipt({}, link, {.source = {.chat = chat, .sender = chat}, .id = "M1"},
                                  uploaded.media_key));
  const auto session = Must(sandbox->WaitSession(Context().WithTimeout(test::kPatience), 0));
  const Node receipt =
      Must(session->WaitFor(Context().WithTimeout(test::kPatience),
                            [](const Node& node) { return node.tag == "receipt"; }));
  EXPECT_EQ(std::get<std::string>(receipt.attrs.at("type")), "server-error");
  // The receipt goes to the account itself, with the device number 3 left out, and not to the chat
  // that the message is in.
  EXPECT_EQ(std::get<JID>(receipt.attrs.at("to")).String(), "4917012345@s.whatsapp.net");

  // Handed straight to the handler instead of through the sandbox. The checks below do not wait,
  // so the event has to be delivered before this call returns.
  HandleMediaRetryNotification(
      link, client.Log(),
      MakeNode("notification", {{"id", "M1"}, {"t", "1700000000"}, {"type", "mediaretry"}},
               std::vector<Node>{MakeNode("rmr", {{"jid", chat}, {"from_me", "false"}}),
                                 MakeNode("error", {{"code", "2"}})}));
  // Held through Disconnect(). The event handler takes this mutex for MediaRetry events alone, so
  // other events raised by disconnecting do not block on it.
  const std::lock_guard lock(events_mutex);
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].message_id, "M1");
  EXPECT_EQ(retries[0].error->code, 2);
  client.Disconnect();
}

}  // namespace
}  // namespace ostrel::tamsel
