// ostrel-gateway: the local HTTP service that serves the user's WhatsApp accounts. The desktop
// shell starts it, probes its health route and stops it with SIGTERM; it also stops by itself when
// the shell is gone. Exit status 0 after a clean stop, 1 when it cannot start or stop cleanly.
//
// It takes no arguments: its settings come from the environment and the ".env" files. Any
// argument ("--help" among them) is refused before anything starts, rather than starting a
// gateway on the default port with its data in the default folder.

#include <cstdio>

#include "gateway/run.h"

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
