// The resident memory that one large request takes in ostrel-gateway, as a multiple of its body:
// a text, a contact card and a document (a data URL) of 1, 50 and 100 MiB, each sent alone to a
// channel linked to the sandbox, through the real programs. Before each request the gateway's
// peak is set back to what is resident then (Linux's clear_refs), so that the figure is what that
// request added at its height. Fails when a request of 50 MiB or more takes more than three times
// its body. Linux only: it reads /proc.
//
// A text or a card that large is refused (no frame carries it), after what refusing it costs; a
// document is fetched from its data URL, encrypted, uploaded and sent, and the figure includes its
// being stored afterwards (the message's row, from its event).

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/random.h"
#include "base/sql/pool.h"
#include "bench/linked_gateway.h"
#include "testing/support/resident_memory.h"

namespace ostrel {
namespace {

using test::Must;

constexpr double kCeiling = 3;
constexpr std::size_t kMiB = std::size_t{1} << 20;

struct Kind {
  std::string_view name;
  std::string_view path;
  // The body around `{fill}`, which takes the rest of the request's size.
  std::string_view before, after;
  bool base64;  // the fill is media bytes in base64
};

const Kind kKinds[] = {
    {"text", "/api/messaging/messages/text", R"("text":")", R"(")", false},
    {"contact card", "/api/messaging/messages/contact", R"("contacts":[{"fullName":")",
     R"(","phoneNumber":"+4915550002"}])", false},
    {"document", "/api/messaging/messages/file",
     R"("fileName":"report.bin","mimeType":"application/octet-stream","mediaUrl":")"
     R"(data:application/octet-stream;base64,)",
     R"(")", true},
};

// A body of exactly `size` bytes.
std::string Body(const Kind& kind, const std::string& channel, std::size_t size) {
  std::string body = fmt::format(R"({{"channelId":"{}","remoteId":"{}",{})", channel,
                                 bench::LinkedGateway::kContact, kind.before);
  const std::size_t fill = size - body.size() - kind.after.size() - 1;
  std::size_t pad = 0;  // JSON's own white space after the value, to make up the size
  if (kind.base64) {
    // Incompressible media, as a photo or an archive is.
    body += Base64(RandomBytes(fill / 4 * 3));
    pad = fill - fill / 4 * 4;
  } else {
    body.append(fill, 'x');
  }
  body += kind.after;
  body.append(pad, ' ');
  body += '}';
  return body;
}

// Sets the peak back to what is resident now.
void ResetPeak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

// With `only` ("document 50"), that one request alone, as for a profile of the gateway.
int Run(std::string_view only) {
  const bench::LinkedGateway world;
  world.ContactWrites("the first message opens the contact's session");
  const auto database = Must(sql::Pool::Open({}, {{.path = world.data_dir() / "ostrel.db"}}));
  bool within = true;
  std::printf("%-14s %8s %8s %12s %10s\n", "request", "body", "status", "peak growth", "multiple");
  for (const Kind& kind : kKinds) {
    for (const std::size_t mib : {1, 50, 100}) {
      if (!only.empty() && fmt::format("{} {}", kind.name, mib) != only) continue;
      const std::string body = Body(kind, world.channel(), mib * kMiB);
      ResetPeak(world.gateway_pid());
      const double before = test::ResidentMiB(world.gateway_pid());
      const test::RawResponse answer =
          Must(test::CallApi(world.gateway_port(), "POST", kind.path, body));
      // A sent message is stored after the answer, from its event: that belongs to it too.
      if (answer.status == 201) {
        const std::string id = test::StringField(answer, "messageId");
        const bool stored = test::Eventually([&] {
          return Must(database->QueryRow<std::int64_t>(
                     {}, "SELECT COUNT(*) FROM gateway_messages WHERE platform_message_id = ?1",
                     id)) == std::optional<std::int64_t>(1);
        });
        if (!stored)
          std::fprintf(stderr, "%s: message %s was not stored\n", std::string(kind.name).c_str(),
                       id.c_str());
      }
      const double growth = test::PeakResidentMiB(world.gateway_pid()) - before;
      const double multiple = growth / static_cast<double>(mib);
      std::printf("%-14s %4zu MiB %8d %8.0f MiB %9.2fx\n", std::string(kind.name).c_str(), mib,
                  answer.status, growth, multiple);
      if (answer.status >= 500) {
        std::fprintf(stderr, "%s: %s\n", std::string(kind.name).c_str(),
                     answer.body.substr(0, 300).c_str());
        within = false;
      }
      if (mib >= 50 && multiple > kCeiling) within = false;
    }
  }
  std::printf("ceiling: %.0fx the body for 50 MiB and more\n", kCeiling);
  return within ? 0 : 1;
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) { return ostrel::Run(argc > 1 ? argv[1] : ""); }
