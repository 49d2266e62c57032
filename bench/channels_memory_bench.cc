// The resident memory of ostrel-gateway: idle, then with 20 channels linked to the sandbox, each
// through its own phone. Ceilings: 30 MiB idle, and at most 5 MiB more for each linked channel.
// Linux only: it reads /proc.

#include <signal.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/json/value.h"
#include "testing/sandbox/phone.h"
#include "testing/sandbox/sandbox.h"
#include "testing/support/child_process.h"
#include "testing/support/eventually.h"
#include "testing/support/free_port.h"
#include "testing/support/must.h"
#include "testing/support/raw_http.h"
#include "testing/support/resident_memory.h"
#include "testing/support/temp_dir.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using test::Must;

constexpr int kChannels = 20;
constexpr double kIdleCeilingMiB = 30;
constexpr double kPerChannelCeilingMiB = 5;
constexpr std::string_view kOwner = "11111111-1111-4111-8111-111111111111";

std::string Field(const test::RawResponse& response, std::string_view name) {
  auto body = json::Parse(response.body);
  const json::Value* value = body ? body->Find(name) : nullptr;
  return value != nullptr && value->kind() == json::Kind::kString ? std::string(value->text()) : "";
}

class Api {
 public:
  explicit Api(std::uint16_t port) : port_(port) {}

  test::RawResponse Send(std::string_view method, std::string_view path,
                         std::string_view body = "") const {
    return Must(test::Exchange(
        port_, fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nX-Owner-Id: {}\r\n"
                           "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                           method, path, kOwner, body.size(), body)));
  }

 private:
  std::uint16_t port_;
};

int Run() {
  auto sandbox = Must(sandbox::Sandbox::Start());
  const test::TempDir dir;
  const std::uint16_t port = test::FreePort();
  std::map<std::string, std::string> env = test::GatewayEnv(dir.path(), port);
  env["TAMSEL_SERVICE_URL"] = sandbox->url();
  env["TAMSEL_CERT_ROOT_KEY"] = Hex(sandbox->root_key());
  test::ChildProcess gateway(std::string(OSTREL_BIN_DIR) + "/ostrel-gateway", {}, env);
  if (!gateway.Logs("http server started")) {
    std::fprintf(stderr, "ostrel-gateway did not start:\n%s\n", gateway.log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);  // lets start-up settle; this is not a timing
  const double idle = test::ResidentMiB(gateway.pid());

  const Api api(port);
  // Each links one device; the phones answer every new device's login with a pairing request.
  std::vector<std::unique_ptr<sandbox::Phone>> phones;
  phones.reserve(kChannels);
  for (int i = 0; i < kChannels; ++i) {
    phones.push_back(std::make_unique<sandbox::Phone>(
        *sandbox, Must(tamsel::ParseJID(fmt::format("1555{:04}:4@s.whatsapp.net", i))),
        Must(tamsel::ParseJID(fmt::format("8880{:04}:4@lid", i)))));
  }
  for (int i = 0; i < kChannels; ++i) {
    const std::string id = Field(
        api.Send("POST", "/api/channel/channels/whatsapp", fmt::format(R"({{"name":"c{}"}})", i)),
        "id");
    const int sessions = sandbox->session_count();
    const test::RawResponse connect = api.Send("POST", "/api/channel/channels/" + id + "/connect");
    const std::string code = Field(connect, "qrCode");
    if (code.empty()) {
      std::fprintf(stderr, "channel %d gave no code: %d %s\n%s\n", i, connect.status,
                   connect.body.c_str(), gateway.log().c_str());
      return 1;
    }
    auto session = Must(sandbox->WaitSession(Context().WithTimeout(30s), sessions));
    Must(phones[i]->Scan(*session, code));
    Must(phones[i]->AwaitConfirmation(Context().WithTimeout(30s), *session));
    const bool linked = test::Eventually(
        [&] {
          return Field(api.Send("GET", "/api/channel/channels/" + id), "status") == "CONNECTED";
        },
        60s);
    if (!linked) {
      std::fprintf(stderr, "channel %d did not link:\n%s\n", i, gateway.log().c_str());
      return 1;
    }
  }
  std::this_thread::sleep_for(2s);
  const double linked = test::ResidentMiB(gateway.pid());
  ::kill(gateway.pid(), SIGTERM);
  (void)gateway.Wait();

  const double per_channel = (linked - idle) / kChannels;
  std::printf("idle: %.1f MiB (at most %.0f)\n", idle, kIdleCeilingMiB);
  std::printf("%d linked channels: %.1f MiB, %.2f MiB each (at most %.0f)\n", kChannels, linked,
              per_channel, kPerChannelCeilingMiB);
  return idle <= kIdleCeilingMiB && per_channel <= kPerChannelCeilingMiB ? 0 : 1;
}

}  // namespace
}  // namespace ostrel

int main() { return ostrel::Run(); }
