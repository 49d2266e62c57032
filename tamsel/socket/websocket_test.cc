#include "tamsel/socket/websocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/sync.h"
#include "testing/sandbox/websocket_server.h"
#include "testing/support/assertions.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

extern char** environ;

namespace ostrel::tamsel {
namespace {

bool Listening(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// A real proxy program on loopback, for as long as the object lives.
class ProxyProcess {
 public:
  explicit ProxyProcess(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = 0;
  }
  ~ProxyProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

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
    const Context ctx = Context().WithTimeout(test::kPatience);
    auto connection = test::Must(WebSocketConnection::Dial(ctx, options));
    auto server = test::Must(connections_.Pop(ctx));
    ASSERT_OK(connection->Send(ctx, ToBytes("ping")));
    EXPECT_EQ(test::Must(server->Read(ctx)), ToBytes("ping"));
    server->Send(ToBytes("pong"));
    EXPECT_EQ(test::Must(connection->Read(ctx)), ToBytes("pong"));
    connection->Close(1000);
    EXPECT_FALSE(server->Read(ctx));
  }

  Queue<std::shared_ptr<sandbox::ServerConnection>> connections_;
  std::unique_ptr<sandbox::WebSocketServer> server_;
};

TEST_F(WebSocketProxyTest, Direct) { RoundTrip(""); }

TEST_F(WebSocketProxyTest, ThroughAnHttpProxy) {
  const test::TempDir dir;
  const std::uint16_t port = test::FreePort();
  std::ofstream(dir / "tinyproxy.conf") << fmt::format(
      "Port {}\nListen 127.0.0.1\nAllow 127.0.0.1\nMaxClients 8\nTimeout 60\n", port);
  const ProxyProcess proxy({"/usr/bin/tinyproxy", "-d", "-c", dir / "tinyproxy.conf"});
  ASSERT_TRUE(proxy.started());
  ASSERT_TRUE(test::Eventually([&] { return Listening(port); }));
  RoundTrip(fmt::format("http://127.0.0.1:{}", port));
}

TEST_F(WebSocketProxyTest, ThroughASocks5Proxy) {
  const std::uint16_t port = test::FreePort();
  const ProxyProcess proxy({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
  ASSERT_TRUE(proxy.started());
  ASSERT_TRUE(test::Eventually([&] { return Listening(port); }));
  RoundTrip(fmt::format("socks5://127.0.0.1:{}", port));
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
  ASSERT_EQ(listen(fd, 4), 0);
  WebSocketOptions options;
  options.url = fmt::format("ws://127.0.0.1:{}/ws/chat", port);
  CancelScope scope;
  std::thread cancel([&] {
    std::this_thread::sleep_for(50ms);
    scope.Cancel();
  });
  const Result<std::unique_ptr<WebSocketConnection>> dialed =
      WebSocketConnection::Dial(scope.context(), options);
  cancel.join();
  close(fd);
  EXPECT_TRUE(test::FailsWith(dialed, kErrCanceled));
}

}  // namespace
}  // namespace ostrel::tamsel
