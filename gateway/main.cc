// ostrel-gateway: the local HTTP service that serves the user's WhatsApp accounts. The desktop
// shell starts it, probes its health route and stops it with SIGTERM; it also stops by itself when
// the shell is gone. Exit status 0 after a clean stop, 1 when it cannot start or stop cleanly.
//
// It takes no arguments: its settings come from the environment and the ".env" files. Any
// argument ("--help" among them) is refused before anything starts, rather than starting a
// gateway on the default port with its data in the default folder.

#include <cstdio>

#include "gateway/run.h"
#include "gateway/shutdown.h"

// Before anything else of the program runs, the schemas' registration among it (some
// milliseconds): a stop asked from then on ends the process cleanly, with exit 0. On ELF the
// lowest priority runs first of the program's own initialisers.
#if defined(__ELF__)
[[gnu::constructor(101)]] static void CatchStopSignalsFirst() {
  ostrel::gateway::CatchStopSignals();
}
#else
[[gnu::constructor]] static void CatchStopSignalsFirst() { ostrel::gateway::CatchStopSignals(); }
#endif

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr,
                 "ostrel-gateway takes no arguments (got \"%s\"); it reads its settings from the "
                 "environment and the .env files\n",
                 argv[1]);
    return 1;
  }
  return ostrel::gateway::RunGateway();
}
