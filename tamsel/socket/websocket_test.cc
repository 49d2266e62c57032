/*
 * Runs the client against a sandbox server on loopback: one message each way over a direct
 * connection, an HTTP proxy and a SOCKS5 proxy, then a dial whose peer stays silent. The server's
 * callback passes its end of the connection to the test through a queue, so one test body drives
 * both ends in turn.
 */
#include "tamsel/socket/websocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/sync.h"
#include "testing/sandbox/websocket_server.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/must.h"
#include "testing/support/proxy_process.h"

namespace ostrel::tamsel {
namespace {

class WebSocketProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test::Must(sandbox::WebSocketServer::Listen(
        [](const std::string&) { return 0; },
        [this](std::shared_ptr<sandbox::ServerConnection> connection) {
          connections_.TryPush(std::move(connection));
        }));
  }

  // Dials through `proxy` and exchanges one message each way.
  void RoundTrip(const std::string& proxy) {
    WebSocketOptions options;
    options.url = fmt::format("ws://127.0.0.1:{}/ws/chat", server_->port());
    options.dial.proxy = proxy;
    // One deadline bounds the dial, the wait for the server's end and the reads, so a lost message
    // ends the wait instead of hanging the test.
    const Context ctx = Context().WithTimeout(test::kPatience);
    auto connection = test::Must(WebSocketConnection::Dial(ctx, options));
    auto server = test::Must(connections_.Pop(ctx));
    ASSERT_OK(connection->Send(ctx, ToBytes("ping")));
    EXPECT_EQ(test::Must(server->Read(ctx)), ToBytes("ping"));
    server->Send(ToBytes("pong"));
    EXPECT_EQ(test::Must(connection->Read(ctx)).data, ToBytes("pong"));
    connection->Close(1000);
    // After the client's close the server's next read must give an error, not a message.
    EXPECT_FALSE(server->Read(ctx));
  }

  // Declared before the server and so destroyed after it: the server's callback pushes into this
  // queue.
  Queue<std::shared_ptr<sandbox::ServerConnection>> connections_;
  std::unique_ptr<sandbox::WebSocketServer> server_;
};

TEST_F(WebSocketProxyTest, Direct) { RoundTrip(""); }

TEST_F(WebSocketProxyTest, ThroughAnHttpProxy) {
  const auto proxy = test::Must(test::ProxyProcess::StartHttp());
  RoundTrip(proxy->url());
}

TEST_F(WebSocketProxyTest, ThroughASocks5Proxy) {
  const auto proxy = test::Must(test::ProxyProcess::StartSocks5());
  RoundTrip(proxy->url());
}

TEST_F(WebSocketProxyTest, DialEndsWithItsContext) {
  // A listener that accepts and never answers the upgrade.
  const std::uint16_t port = test::FreePort();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes TCP connections up to the backlog without a call to accept, so the dial
  // connects and then waits for a reply.
  ASSERT_EQ(listen(fd, 4), 0);
  WebSocketOptions options;
  options.url = fmt::format("ws://127.0.0.1:{}/ws/chat", port);
  CancelScope scope;
  std::thread cancel([&] {
    // Far shorter than the default connect timeout of 30 s, so it is the cancellation that ends
    // the dial.
    std::this_thread::sleep_for(50ms);
    scope.Cancel();
  });
  const Result<std::unique_ptr<WebSocketConnection>> dialed =
      WebSocketConnection::Dial(scope.context(), options);
  // The thread holds `scope` by reference, and destroying a joinable std::thread terminates the
  // program.
  cancel.join();
  close(fd);
  EXPECT_TRUE(test::FailsWith(dialed, kErrCanceled));
}

}  // namespace
}  // namespace ostrel::tamsel
