/*
 * Runs a proxy program as a child and hands it out only once it accepts connections. StartHttp and
 * StartSocks5 pick a free port, set `url_` and pass the unfinished object to Start, which spawns
 * the program and polls it through Listening. The object owns the child from the spawn on, so a
 * start that times out is cleaned up by the destructor.
 */
#include "testing/support/proxy_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "testing/support/eventually.h"
#include "testing/support/free_port.h"

extern char** environ;

namespace ostrel::test {
namespace {

bool Listening(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

}  // namespace

Result<std::unique_ptr<ProxyProcess>> ProxyProcess::StartHttp() {
  std::unique_ptr<ProxyProcess> process(new ProxyProcess());
  const std::uint16_t port = FreePort();
  const std::string config = process->dir_ / "tinyproxy.conf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before tinyproxy reads it.
  std::ofstream(config) << fmt::format(
      "Port {}\nListen 127.0.0.1\nAllow 127.0.0.1\nMaxClients 8\nTimeout 60\nLogLevel Error\n",
      port);
  process->url_ = fmt::format("http://127.0.0.1:{}", port);
  // With -d tinyproxy stays in the foreground; as a daemon it would fork away and `pid_` would
  // name a process that has ended.
  return Start(std::move(process), port, {"/usr/bin/tinyproxy", "-d", "-c", config});
}

Result<std::unique_ptr<ProxyProcess>> ProxyProcess::StartSocks5() {
  std::unique_ptr<ProxyProcess> process(new ProxyProcess());
  const std::uint16_t port = FreePort();
  process->url_ = fmt::format("socks5://127.0.0.1:{}", port);
  return Start(std::move(process), port,
               {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
}

Result<std::unique_ptr<ProxyProcess>> ProxyProcess::Start(std::unique_ptr<ProxyProcess> process,
                                                          std::uint16_t port,
                                                          std::initializer_list<std::string> argv) {
  std::vector<std::string> args(argv);
  std::vector<char*> pointers;
  pointers.reserve(args.size() + 1);
  for (std::string& arg : args) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  if (const int failed =
          posix_spawn(&process->pid_, pointers[0], nullptr, nullptr, pointers.data(), environ);
      failed != 0) {
    // posix_spawn returns its error instead of setting errno, and leaves the pid unspecified on
    // failure. The reset keeps the destructor from signalling a process that is not ours.
    process->pid_ = 0;
    return Fail(Error::FromErrno(fmt::format("start {}", args[0]), failed));
  }
  if (!Eventually([&] { return Listening(port); })) {
    return Fail("{} does not listen on port {}", args[0], port);
  }
  return process;
}

ProxyProcess::~ProxyProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Blocks until the program has ended, so it is gone before `dir_`, which holds its
    // configuration, is destroyed.
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace ostrel::test
