// ostrel-gateway-fake: the gateway with stand-in live channels. Connecting an unlinked channel
// answers the code "fake-qr-1"; a channel stays "CONNECTING" until the test-only route (with
// OSTREL_E2E=true) reports it connected. Sends answer made-up message ids. Never shipped.

#include <memory>

#include "gateway/run.h"
#include "testing/fake_channel/fake_channel.h"

int main() {
  ostrel::gateway::FakeScript script;
  script.qr_codes = {"fake-qr-1"};
  return ostrel::gateway::RunGateway(std::make_unique<ostrel::gateway::FakeChannelFactory>(script));
}
