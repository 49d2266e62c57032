// ostrel-gateway: the local HTTP service that serves the user's WhatsApp accounts. The desktop
// shell starts it, probes its health route and stops it with SIGTERM; it also stops by itself when
// the shell is gone. Exit status 0 after a clean stop, 1 when it cannot start or stop cleanly.

#include "gateway/run.h"

int main() { return ostrel::gateway::RunGateway(); }
