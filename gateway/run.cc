#include "gateway/run.h"

#include <sys/resource.h>

#include <algorithm>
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

// Each connection of the HTTP server holds a descriptor, and the system's default allowance (256
// on macOS, 1024 on many Linux systems) is below its cap beside what the database, the client and
// media fetches need. The soft limit is raised, as far as the hard one allows, to what they need.
void RaiseOpenFileLimit() {
  constexpr rlim_t kWanted = 8192;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kWanted) return;
  limit.rlim_cur = std::min(kWanted, limit.rlim_max);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int RunGateway(std::unique_ptr<ChannelFactory> factory) {
  // Caught before anything else, so that a stop asked at any moment of the start (while the
  // database migrates, or once the API answers) ends the process cleanly rather than by the
  // signal.
  ShutdownSignal shutdown;
  shutdown.CatchSignals();
  std::signal(SIGPIPE, SIG_IGN);  // A closed pipe is an error to report, not a reason to die.
  KeepLargeBlocksReturnable();
  RaiseOpenFileLimit();
  SetDefaultLogger(StderrLogger());

  auto assembled = Gateway::Assemble({}, [&shutdown] { shutdown.Request(); }, std::move(factory));
  if (!assembled) {
    Log().Error("gateway failed to start", {{"error", assembled.error()}});
    return 1;
  }
  Gateway& gateway = **assembled;
  // A stop asked while the gateway was put together: nothing has started, so nothing needs
  // stopping but what the assembly opened, which its destruction closes.
  if (const int early = shutdown.Pending(); early >= 0) {
    Log().Info("gateway stopping before its start",
               {{"signal", early == 0 ? "shutdown request" : strsignal(early)}});
    return 0;
  }
  {
    // A stop asked while the start runs (the API may already answer) waits for it, and then
    // stops cleanly, rather than ending the process mid-write.
    const Deadline deadline(kStartBudget, "start");
    if (!gateway.lifecycle().Start(Context().WithTimeout(kStartBudget))) return 1;
  }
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
