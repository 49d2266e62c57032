// The stand-in service as the link's tests run it, beside the real gateway: a media download that
// its client cuts short (a gateway killed mid-download, a disk that filled) leaves it up, and
// whatever ends it says why on its output.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/http_client.h"
#include "base/text.h"
#include "testing/support/child_process.h"
#include "testing/support/free_port.h"
#include "testing/support/gateway_api.h"
#include "testing/support/http_test_server.h"
#include "testing/support/must.h"
#include "tests/gateway_with_sandbox.h"

namespace ostrel {
namespace {

using test::Must;

// Far more than a socket's buffers hold, so that the host is still writing when its client goes.
const std::string kLargeFile(std::size_t{64} << 20, 'd');

// Sends a GET of `url` (https://127.0.0.1:PORT/PATH) over TLS and closes the connection at once,
// without reading the answer or closing TLS.
void AskAndHangUp(const std::string& url) {
  const std::string_view rest = std::string_view(url).substr(std::string_view("https://").size());
  const std::string_view authority = rest.substr(0, rest.find('/'));
  const auto port = ParseInt<std::uint16_t>(authority.substr(authority.find(':') + 1));
  ASSERT_TRUE(port) << url;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(*port), .sin_addr = {}};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
  SSL* connection = SSL_new(tls);
  SSL_set_fd(connection, fd);
  EXPECT_EQ(SSL_connect(connection), 1);
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", rest.substr(rest.find('/')), authority);
  EXPECT_GT(SSL_write(connection, request.data(), static_cast<int>(request.size())), 0);
  ::close(fd);
  SSL_free(connection);
  SSL_CTX_free(tls);
}

// A child inherits an ignored signal: the sandbox must start with SIGPIPE at its default, as a
// user's shell starts it, and not with the test's, or what ends it there stays hidden here.
struct PipeSignalAtDefault {
  PipeSignalAtDefault() { std::signal(SIGPIPE, SIG_DFL); }
};

class SandboxProcessTest : private PipeSignalAtDefault, public test::GatewayWithSandbox {
 protected:
  // The sandbox has started by now; the test itself ignores the signal again.
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    GatewayWithSandbox::SetUp();
  }
};

TEST_F(SandboxProcessTest, AMediaDownloadCutShortLeavesItUp) {
  const std::unique_ptr<test::HttpTestServer> files = Must(test::HttpTestServer::Start(
      [](const test::HttpRequestSeen&) { return test::HttpReply{.body = kLargeFile}; }));
  const std::string channel = LinkChannel("phone");
  const test::RawResponse sent =
      Must(test::CallApi(gateway_port_, "POST", "/api/messaging/messages/file",
                         fmt::format(R"({{"channelId":"{}","remoteId":"{}","mediaUrl":"{}"}})",
                                     channel, kContact, files->Url("/large.bin"))));
  ASSERT_EQ(sent.status, 201) << sent.body;
  const std::vector<json::Value> inbox = InboxOf(kContact, test::StringField(sent, "messageId"));
  ASSERT_EQ(inbox.size(), 1u);
  const std::string hash = Quote(Hex(Sha256(ToBytes(kLargeFile))));
  ASSERT_EQ(At(inbox[0], "media.sha256"), hash) << At(inbox[0], "media");

  // Clients of the media host that ask for the blob and hang up before its answer, as a gateway
  // killed mid-download does; then one that takes the whole blob, by when the host has met every
  // hang-up.
  const std::string blob = Must(json::Parse(At(inbox[0], "message.documentMessage.URL"))).text();
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(AskAndHangUp(blob));
  const auto whole = http::Client({.proxy = "", .ca_file = env_["TAMSEL_CA_FILE"]})
                         .Do({}, {.url = blob, .max_body_bytes = std::size_t{128} << 20});
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->status, 200);
  EXPECT_FALSE(sandbox_.Wait(std::chrono::milliseconds(0))) << sandbox_.log();
  const std::vector<json::Value> again = InboxOf(kContact);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(At(again[0], "media.sha256"), hash);
}

TEST(SandboxEndingTest, WhateverEndsItSaysWhy) {
  const struct {
    int signal;
    std::string_view said;
  } cases[] = {
      {SIGTERM, "ostrel-sandbox: stopping on signal 15"},
      {SIGINT, "ostrel-sandbox: stopping on signal 2"},
      {SIGSEGV, "ostrel-sandbox: ending on signal 11"},
      {SIGABRT, "ostrel-sandbox: ending on signal 6"},
      {SIGHUP, "ostrel-sandbox: ending on signal 1"},
  };
  for (const auto& [signal, said] : cases) {
    SCOPED_TRACE(said);
    test::ChildProcess sandbox(OSTREL_SANDBOX_PROGRAM, {"--port", std::to_string(test::FreePort())},
                               {});
    ASSERT_TRUE(sandbox.Logs("OSTREL_SANDBOX_URL=")) << sandbox.log();
    ASSERT_EQ(::kill(sandbox.pid(), signal), 0);
    ASSERT_TRUE(sandbox.Wait());
    EXPECT_TRUE(sandbox.Logs(said)) << sandbox.log();
  }
}

}  // namespace
}  // namespace ostrel
