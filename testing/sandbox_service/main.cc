// ostrel-sandbox --port N: the stand-in messaging service with a phone that links devices, for
// trying the gateway without an account. On stdout it prints the settings that point a gateway at
// it (NAME=value lines, then an empty line); on port N it answers plain HTTP on loopback:
//
//   POST /scan {"code": "<the QR text>"}   the phone scans the code and links that device; answers
//                                          once the device has logged in as itself and taken
//                                          the phone's app-state key
//   POST /send {"from": "<digits>", "text": "..."}
//                                          that contact writes to the linked account
//   GET /inbox?user=<digits>               what that contact's devices have decrypted
//
// Every phone number but the account's own is a contact, with two devices. Each scan links a new
// device of the account, so that several channels can share the phone.
//
// Loopback only, and never shipped: it trusts every request.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/text.h"
#include "tamsel/binary/attrs.h"
#include "testing/sandbox/network.h"
#include "testing/sandbox/phone.h"
#include "testing/sandbox/sandbox.h"
#include "testing/support/http_test_server.h"

namespace ostrel::sandbox {
namespace {

constexpr std::string_view kAccount = "15550100";
constexpr std::string_view kAccountLid = "88800100";
// The number the phone gives the first device it links; later ones count up from it.
constexpr std::uint16_t kFirstLinkedDevice = 4;

JID AccountDevice(std::uint16_t device) {
  return tamsel::ParseJID(fmt::format("{}:{}@s.whatsapp.net", kAccount, device)).value();
}

JID AccountLid(std::uint16_t device) {
  return tamsel::ParseJID(fmt::format("{}:{}@lid", kAccountLid, device)).value();
}

// The phone and the messaging side of one sandbox.
struct Service {
  Sandbox& sandbox;
  Phone phone{sandbox, AccountDevice(kFirstLinkedDevice), AccountLid(kFirstLinkedDevice)};
  Network network{sandbox, AccountDevice(0), AccountLid(0), phone.identity()};
  std::mutex scan_mutex;                           // one scan at a time
  std::uint16_t next_device = kFirstLinkedDevice;  // guarded by scan_mutex
};

// With a line break after the value, so that answers read well in a terminal.
test::HttpReply Json(int status, std::string body) {
  return {.status = status,
          .headers = {{"Content-Type", "application/json"}},
          .body = std::move(body) + "\n"};
}

test::HttpReply Problem(int status, std::string_view message) {
  return Json(status, fmt::format(R"({{"error":{}}})", json::Quoted(message)));
}

// A string field of a JSON body, or nothing when the body or the field is not one.
std::optional<std::string> StringField(const Result<json::Value>& body, std::string_view key) {
  const json::Value* value = body ? body->Find(key) : nullptr;
  if (value == nullptr || value->kind() != json::Kind::kString) return std::nullopt;
  return std::string(value->text());
}

// Scans on the newest open connection, the one that is showing codes, and links it as the
// account's next device.
test::HttpReply Scan(Service& service, const test::HttpRequestSeen& request) {
  const std::optional<std::string> code = StringField(json::Parse(request.body), "code");
  if (!code || code->empty()) return Problem(400, R"(expected {"code": "<the QR text>"})");
  const Context ctx = Context().WithTimeout(std::chrono::seconds(30));
  std::shared_ptr<Session> session;
  for (int index = service.sandbox.session_count() - 1; index >= 0 && !session; --index) {
    auto candidate = service.sandbox.WaitSession(ctx, index);
    if (candidate && (*candidate)->IsOpen()) session = *candidate;
  }
  if (!session) return Problem(409, "no device is connected to scan for");
  const std::lock_guard lock(service.scan_mutex);
  const std::uint16_t device = service.next_device;
  service.phone.set_device(AccountDevice(device), AccountLid(device));
  if (auto scanned = service.phone.Scan(*session, *code); !scanned) {
    return Problem(422, scanned.error().text());
  }
  if (auto confirmed = service.phone.AwaitConfirmation(ctx, *session); !confirmed) {
    return Problem(504, confirmed.error().text());
  }
  ++service.next_device;
  // Once it has logged in as itself, what is sent to it reaches it.
  const auto linked = service.network.WaitLinked(ctx, AccountDevice(device));
  if (!linked) return Problem(504, "the linked device did not log in");
  // As a phone does after linking, it shares its app-state key, so that chats can be pinned,
  // muted, archived and marked from the new device.
  if (auto shared = service.phone.app_state().ShareKey(ctx, **linked, AccountDevice(device));
      !shared) {
    return Problem(500, shared.error().text());
  }
  // The device confirms the phone's message once it has stored the key.
  if (auto stored = (**linked).WaitFor(
          ctx,
          [](const Node& node) {
            return node.Tag == "receipt" && AttrGetter(node).OptionalString("type") == "peer_msg";
          });
      !stored) {
    return Problem(504, "the linked device did not take the app-state key");
  }
  return Json(200, fmt::format(R"({{"linked":{}}})", json::Quoted(AccountDevice(device).String())));
}

test::HttpReply Send(Network& network, const test::HttpRequestSeen& request) {
  const auto body = json::Parse(request.body);
  const std::optional<std::string> from = StringField(body, "from");
  const std::optional<std::string> text = StringField(body, "text");
  if (!from || !text || !IsPhoneDigits(*from)) {
    return Problem(400, R"(expected {"from": "<digits>", "text": "..."})");
  }
  if (*from == network.account().User) return Problem(400, "the account cannot write to itself");
  if (network.linked_devices().empty()) return Problem(409, "no device of the account is linked");
  const Result<std::string> id =
      network.SendText(Context().WithTimeout(std::chrono::seconds(30)), *from, *text);
  if (!id) return Problem(500, id.error().text());
  return Json(200, fmt::format(R"({{"id":{}}})", json::Quoted(*id)));
}

// The value of `key` in the query of a request target, undecoded.
std::optional<std::string_view> QueryValue(std::string_view target, std::string_view key) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  for (std::string_view rest = target.substr(question + 1); !rest.empty();) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
      return pair.substr(key.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

test::HttpReply Inbox(const Network& network, const test::HttpRequestSeen& request) {
  const std::optional<std::string_view> user = QueryValue(request.target, "user");
  if (!user || !IsPhoneDigits(*user)) return Problem(400, "expected ?user=<digits>");
  json::Writer out;
  out.BeginArray();
  for (const Network::InboxEntry& entry : network.Inbox(*user)) {
    out.BeginObject();
    out.Key("id");
    out.String(entry.id);
    out.Key("from");
    out.String(entry.from.String());
    out.Key("chat");
    out.String(entry.chat.String());
    if (entry.text) {
      out.Key("text");
      out.String(*entry.text);
    }
    out.Key("devices");
    out.BeginArray();
    for (const std::uint16_t device : entry.devices) out.Uint(device);
    out.EndArray();
    out.EndObject();
  }
  out.EndArray();
  Result<std::string> text = std::move(out).Finish();
  if (!text) return Problem(500, text.error().text());
  return Json(200, std::move(*text));
}

bool IsRoute(const test::HttpRequestSeen& request, std::string_view method, std::string_view path) {
  const std::string_view target = request.target;
  return request.method == method && target.substr(0, target.find('?')) == path;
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
  Service service{.sandbox = **sandbox};
  auto http = test::HttpTestServer::Start(
      [&](const test::HttpRequestSeen& request) -> test::HttpReply {
        if (IsRoute(request, "POST", "/scan")) return Scan(service, request);
        if (IsRoute(request, "POST", "/send")) return Send(service.network, request);
        if (IsRoute(request, "GET", "/inbox")) return Inbox(service.network, request);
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
  // The sessions end before the phone and the network that their handlers use.
  http->reset();
  sandbox->reset();
  return 0;
}

}  // namespace
}  // namespace ostrel::sandbox

int main(int argc, char** argv) { return ostrel::sandbox::Run(argc, argv); }
