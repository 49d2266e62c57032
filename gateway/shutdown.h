#pragma once

namespace ostrel::gateway {

// From now on SIGINT and SIGTERM ask for the shutdown instead of ending the process, also before
// the ShutdownSignal exists: the first that comes before it is given to it when it is made.
// Meant for the very start of the program; safe to call again.
void CatchStopSignals();

// What ends the gateway's run: SIGINT, SIGTERM, or a request from inside (the parent watchdog).
// One per process.
class ShutdownSignal {
 public:
  ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;
  ~ShutdownSignal();

  // From now on SIGINT and SIGTERM ask for the shutdown instead of ending the process.
  void CatchSignals();
  // Safe from any thread, and from a signal handler.
  void Request();
  // Blocks until the first request; the signal's number, or 0 for a request from inside.
  int Wait();
  // The first request when one has come, as Wait gives it, without waiting; -1 when none has.
  // A request taken here is taken: Wait then waits for the next.
  int Pending();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace ostrel::gateway
