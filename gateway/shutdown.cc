#include "gateway/shutdown.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace ostrel::gateway {
namespace {

// The write end of the one ShutdownSignal's pipe, for the signal handler.
volatile sig_atomic_t g_write_fd = -1;

void OnSignal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  if (g_write_fd >= 0) (void)!::write(g_write_fd, &byte, 1);
  errno = saved;
}

}  // namespace

ShutdownSignal::ShutdownSignal() {
  std::array<int, 2> fds{-1, -1};
  if (::pipe(fds.data()) != 0) std::abort();  // Nothing could stop the gateway cleanly.
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  for (const int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(write_fd_, F_SETFL, O_NONBLOCK);
  g_write_fd = write_fd_;
}

ShutdownSignal::~ShutdownSignal() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  g_write_fd = -1;
  ::close(read_fd_);
  ::close(write_fd_);
}

void ShutdownSignal::CatchSignals() {
  struct sigaction action{};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void ShutdownSignal::Request() {
  const unsigned char byte = 0;
  (void)!::write(write_fd_, &byte, 1);
}

int ShutdownSignal::Wait() {
  unsigned char byte = 0;
  while (::read(read_fd_, &byte, 1) < 0 && errno == EINTR) {
  }
  return byte;
}

}  // namespace ostrel::gateway
