#include "testing/support/free_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/file.h"
#include "base/random.h"

namespace ostrel::test {
namespace {

// Below the range from which the system picks ports for outgoing connections.
constexpr std::uint16_t kFirstPort = 20'000;
constexpr std::uint16_t kPortCount = 12'000;

UniqueFd Bind(int type, std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, type, 0));
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.Close();
  return fd;
}

}  // namespace

std::uint16_t FreePort() {
  while (true) {
    const auto port = static_cast<std::uint16_t>(kFirstPort + RandomBelow(kPortCount));
    // The UDP port of the same number, held to the end of the process, is the reservation.
    if (UniqueFd reservation = Bind(SOCK_DGRAM, port); reservation && Bind(SOCK_STREAM, port)) {
      reservation.Release();
      return port;
    }
  }
}

}  // namespace ostrel::test
