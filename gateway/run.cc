#include "gateway/run.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/log.h"
#include "base/tasks.h"
#include "gateway/assembly.h"
#include "gateway/shutdown.h"

namespace ostrel::gateway {
namespace {

constexpr Duration kStartBudget = 15s;
constexpr Duration kStopBudget = 30s;

// Ends the process with status 1 when its budget runs out first. Exits without destructors,
// since threads that overran are still using what they would destroy.
class Deadline {
 public:
  Deadline(Duration budget, std::string_view what) {
    timer_.Spawn("deadline", [budget, what = std::string(what)](const Context& ctx) {
      if (!ctx.Sleep(budget)) return;
      Log().Error("budget spent, exiting", {{"phase", what}, {"budget", budget}});
      std::_Exit(1);
    });
  }

 private:
  TaskGroup timer_;
};

// glibc raises its mmap threshold to the size of each large block freed, up to 32 MiB, and from
// then on serves blocks of that size from its arenas, one per thread, which keep them. A request
// of some megabytes would leave that much resident for good on each thread that served one
// (the server runs a thread per connection). Held at glibc's own starting value, the threshold
// keeps every large block mapped on its own and given back when it is freed.
void KeepLargeBlocksReturnable() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace

int RunGateway(std::unique_ptr<ChannelFactory> factory) {
  std::signal(SIGPIPE, SIG_IGN);  // A closed pipe is an error to report, not a reason to die.
  KeepLargeBlocksReturnable();
  SetDefaultLogger(StderrLogger());

  ShutdownSignal shutdown;
  auto assembled = Gateway::Assemble({}, [&shutdown] { shutdown.Request(); }, std::move(factory));
  if (!assembled) {
    Log().Error("gateway failed to start", {{"error", assembled.error()}});
    return 1;
  }
  Gateway& gateway = **assembled;

  {
    const Deadline deadline(kStartBudget, "start");
    if (!gateway.lifecycle().Start(Context().WithTimeout(kStartBudget))) return 1;
  }
  shutdown.CatchSignals();
  const int signal = shutdown.Wait();
  Log().Info("gateway stopping",
             {{"signal", signal == 0 ? "shutdown request" : strsignal(signal)}});

  const Deadline deadline(kStopBudget + 1s, "stop");
  const Result<void> stopped = gateway.lifecycle().Stop(Context().WithTimeout(kStopBudget));
  if (!stopped) {
    Log().Error("gateway stopped with errors", {{"error", stopped.error()}});
    if (stopped.error().Is(kErrDeadlineExceeded)) std::_Exit(1);
    return 1;
  }
  return 0;
}

}  // namespace ostrel::gateway
