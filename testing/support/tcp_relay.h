#pragma once

// A TCP relay on 127.0.0.1 in front of another local port, for tests that cut a program's link
// to a peer and give it back: while cut, every connection through it is closed and new ones are
// closed as soon as they come, as when the network is gone; while silent, connections stay open
// and new ones are taken, but nothing passes either way, as with a peer that has stopped
// answering; once restored, connections pass again, with what was held; while delayed, bytes pass
// late, as over a slow link. Bytes pass as they are, so TLS runs end to end through it.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "base/file.h"
#include "base/tasks.h"
#include "base/time.h"

namespace ostrel::test {

class TcpRelay {
 public:
  static Result<std::unique_ptr<TcpRelay>> Start(std::uint16_t target_port);
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;
  ~TcpRelay();

  std::uint16_t port() const { return port_; }

  // Closes every connection through the relay and refuses new ones until Restore.
  void Cut();
  // Holds every byte, of the connections open and of new ones, until Restore.
  void Silence();
  void Restore();
  // From now on what either side sends reaches the other `delay` later, in order, as over a slow
  // link: a peer's answers come twice `delay` after the request. Zero passes bytes at once again.
  void Delay(Duration delay);

 private:
  struct Link {
    UniqueFd client;
    UniqueFd target;
  };

  TcpRelay(UniqueFd listener, std::uint16_t port, std::uint16_t target_port);
  void Accept(const Context& ctx);
  void Pump(const Context& ctx, Link& link);

  const UniqueFd listener_;
  const std::uint16_t port_;
  const std::uint16_t target_port_;
  std::mutex mutex_;
  bool cut_ = false;       // guarded by mutex_
  bool silent_ = false;    // guarded by mutex_
  Duration delay_{};       // guarded by mutex_
  std::list<Link> links_;  // guarded by mutex_
  TaskGroup group_;        // last, so that it stops before the rest goes
};

}  // namespace ostrel::test
