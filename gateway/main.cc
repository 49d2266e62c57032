// ostrel-gateway: the local HTTP service that serves the user's WhatsApp accounts. The desktop
// shell starts it, probes its health route and stops it with SIGTERM; it also stops by itself when
// the shell is gone. Exit status 0 after a clean stop, 1 when it cannot start or stop cleanly.

#include <csignal>
#include <cstdlib>

#include "base/log.h"
#include "base/tasks.h"
#include "gateway/assembly.h"
#include "gateway/shutdown.h"

namespace {

using namespace ostrel;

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

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // A closed pipe is an error to report, not a reason to die.
  SetDefaultLogger(StderrLogger());

  gateway::ShutdownSignal shutdown;
  auto assembled = gateway::Gateway::Assemble({}, [&shutdown] { shutdown.Request(); });
  if (!assembled) {
    Log().Error("gateway failed to start", {{"error", assembled.error()}});
    return 1;
  }
  gateway::Gateway& gateway = **assembled;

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
