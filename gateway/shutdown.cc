#include "gateway/shutdown.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

namespace ostrel::gateway {
namespace {

// The write end of the one ShutdownSignal's pipe, for the signal handler.
volatile sig_atomic_t g_write_fd = -1;
// A signal that came before there was a pipe to tell, for the ShutdownSignal made next.
volatile sig_atomic_t g_early_signal = 0;

void OnSignal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  if (g_write_fd >= 0) {
    (void)!::write(g_write_fd, &byte, 1);
  } else {
    g_early_signal = number;
  }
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
  // After the pipe is in place: a signal from now on is written to it by the handler.
  if (const int early = g_early_signal; early != 0) {
    const unsigned char byte = static_cast<unsigned char>(early);
    (void)!::write(write_fd_, &byte, 1);
  }
}

ShutdownSignal::~ShutdownSignal() {
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  g_write_fd = -1;
  ::close(read_fd_);
  ::close(write_fd_);
}

void CatchStopSignals() {
  struct sigaction action{};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void ShutdownSignal::CatchSignals() { CatchStopSignals(); }

void ShutdownSignal::Request() {
  const unsigned char byte = 0;
  (void)!::write(write_fd_, &byte, 1);
}

int ShutdownSignal::Pending() {
  pollfd ready{.fd = read_fd_, .events = POLLIN, .revents = 0};
  while (::poll(&ready, 1, 0) < 0 && errno == EINTR) {
  }
  if ((ready.revents & POLLIN) == 0) return -1;
  return Wait();
}

int ShutdownSignal::Wait() {
  unsigned char byte = 0;
  while (::read(read_fd_, &byte, 1) < 0 && errno == EINTR) {
  }
  return byte;
}

}  // namespace ostrel::gateway
