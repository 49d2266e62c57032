// ostrel-sandbox --port N: the stand-in messaging service with a phone that links devices, for
// trying the gateway without an account. On stdout it prints the settings that point a gateway at
// it (NAME=value lines, then an empty line); on port N it answers plain HTTP on loopback:
//
//   POST /scan {"code": "<the QR text>"}   the phone scans the code and links that device
//
// Loopback only, and never shipped: it trusts every request.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/text.h"
#include "testing/sandbox/phone.h"
#include "testing/sandbox/sandbox.h"
#include "testing/support/http_test_server.h"

namespace ostrel::sandbox {
namespace {

constexpr std::string_view kPhoneDevice = "15550100:4@s.whatsapp.net";
constexpr std::string_view kPhoneLid = "88800100:4@lid";

test::HttpReply Json(int status, std::string body) {
  return {
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

test::HttpReply Problem(int status, std::string_view message) {
  return Json(status, fmt::format(R"({{"error":{}}})", json::Quoted(message)));
}

// Scans on the newest open connection: the one that is showing codes.
test::HttpReply Scan(Sandbox& sandbox, Phone& phone, const test::HttpRequestSeen& request) {
  auto body = json::Parse(request.body);
  const json::Value* code = body ? body->Find("code") : nullptr;
  if (code == nullptr || code->kind() != json::Kind::kString || code->text().empty()) {
    return Problem(400, R"(expected {"code": "<the QR text>"})");
  }
  const Context ctx = Context().WithTimeout(std::chrono::seconds(30));
  std::shared_ptr<Session> session;
  for (int index = sandbox.session_count() - 1; index >= 0 && !session; --index) {
    auto candidate = sandbox.WaitSession(ctx, index);
    if (candidate && (*candidate)->IsOpen()) session = *candidate;
  }
  if (!session) return Problem(409, "no device is connected to scan for");
  if (auto scanned = phone.Scan(*session, code->text()); !scanned) {
    return Problem(422, scanned.error().text());
  }
  if (auto confirmed = phone.AwaitConfirmation(ctx, *session); !confirmed) {
    return Problem(504, confirmed.error().text());
  }
  return Json(200, fmt::format(R"({{"linked":{}}})", json::Quoted(kPhoneDevice)));
}

int Run(int argc, char** argv) {
  std::uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      auto value = ParseInt<std::uint16_t>(argv[++i]);
      if (!value) {
        std::fprintf(stderr, "ostrel-sandbox: --port takes a number from 0 to 65535\n");
        return 2;
      }
      port = *value;
    } else {
      std::fprintf(stderr, "usage: ostrel-sandbox --port N\n");
      return 2;
    }
  }

  // Every thread inherits the mask, so that the signals reach only the wait at the end.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto sandbox = Sandbox::Start();
  if (!sandbox) {
    std::fprintf(stderr, "ostrel-sandbox: %s\n", sandbox.error().text().c_str());
    return 1;
  }
  Phone phone(**sandbox, tamsel::ParseJID(kPhoneDevice).value(),
              tamsel::ParseJID(kPhoneLid).value());
  auto http = test::HttpTestServer::Start(
      [&](const test::HttpRequestSeen& request) -> test::HttpReply {
        if (request.method == "POST" && request.target == "/scan") {
          return Scan(**sandbox, phone, request);
        }
        return Problem(404, "no such route");
      },
      port);
  if (!http) {
    std::fprintf(stderr, "ostrel-sandbox: %s\n", http.error().text().c_str());
    return 1;
  }

  std::printf("TAMSEL_SERVICE_URL=%s\n", (*sandbox)->url().c_str());
  std::printf("TAMSEL_CERT_ROOT_KEY=%s\n", Hex((*sandbox)->root_key()).c_str());
  std::printf("OSTREL_SANDBOX_URL=%s\n\n", (*http)->Url().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  return 0;
}

}  // namespace
}  // namespace ostrel::sandbox

int main(int argc, char** argv) { return ostrel::sandbox::Run(argc, argv); }
