// ostrel-gateway-fake: the gateway with stand-in live channels, never shipped. By default a
// channel pairs: connecting answers the code "fake-qr-1" and stays "CONNECTING". With
// FAKE_CHANNEL_LINKED=true every account counts as linked and connects at once. Either way the
// stored status follows only the events, which the test-only route (OSTREL_E2E=true) can raise.
// Sends answer made-up message ids; a recipient that starts or ends with "@" is invalid.

#include <memory>

#include "base/environment.h"
#include "gateway/run.h"
#include "testing/fake_channel/fake_channel.h"

int main() {
  ostrel::gateway::FakeScript script;
  script.qr_codes = {"fake-qr-1"};
  if (ostrel::GetEnv("FAKE_CHANNEL_LINKED") == "true") {
    script.linked = true;
    script.status_after_connect = ostrel::gateway::ConnectionStatus::kConnected;
  }
  return ostrel::gateway::RunGateway(std::make_unique<ostrel::gateway::FakeChannelFactory>(script));
}
