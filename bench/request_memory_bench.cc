// The resident memory that one large request takes in ostrel-gateway, as a multiple of its body:
// a text, a contact card and a document (a data URL) of 1, 50 and 100 MiB, each sent alone to a
// channel linked to the sandbox, through the real programs. Before each request the gateway's
// peak is set back to what is resident then (Linux's clear_refs), so that each figure is what that
// request added at its height: until it was answered, and until the message it sent was stored.
// Fails when a request of 50 MiB or more takes more than three times its body (and a MiB) until
// answered.
// Linux only: it reads /proc.
//
// A text or a card that large is refused (no frame carries it), after what refusing it costs. A
// document is fetched from its data URL, encrypted, uploaded and sent; then its stored document,
// which keeps that URL, is written with its event, the event's outbox row and the message's row.
// A message of 1 MiB is encrypted for each device of the chat, which makes its figures large.
// Last, ten requests of 120 MiB at once, whose peak shows what the bound on held bodies leaves.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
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
constexpr double kTouched = 1;  // MiB that any request touches besides its body: stacks, buffers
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

// Ten requests of 120 MiB at once, eight cards and two documents: the gateway holds the bodies of
// two at a time (within its 256 MiB) and lets the others wait, and its dispatcher stores one sent
// message at a time. Prints the peak it took until every one was answered and stored.
bool TenAtOnce(const bench::LinkedGateway& world, sql::Pool& database) {
  const std::size_t size = 120 * kMiB;
  const std::string card = Body(kKinds[1], world.channel(), size);
  const std::string document = Body(kKinds[2], world.channel(), size);
  const pid_t gateway = world.gateway_pid();
  ResetPeak(gateway);
  const double before = test::ResidentMiB(gateway);
  std::vector<int> statuses(10);
  std::vector<std::string> ids(10);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    clients.emplace_back([&, i] {
      const bool is_document = i % 5 == 0;
      const test::RawResponse answer = Must(
          test::CallApi(world.gateway_port(), "POST", is_document ? kKinds[2].path : kKinds[1].path,
                        is_document ? document : card));
      statuses[i] = answer.status;
      ids[i] = test::StringField(answer, "messageId");
    });
  }
  for (std::thread& client : clients) client.join();
  const bool stored = test::Eventually([&] {
    return Must(database.QueryRow<std::int64_t>(
               {}, "SELECT COUNT(*) FROM gateway_messages WHERE platform_message_id IN (?1, ?2)",
               ids[0], ids[5])) == std::optional<std::int64_t>(2);
  });
  const double growth = test::PeakResidentMiB(gateway) - before;
  std::printf("ten requests of 120 MiB at once: peak growth %.0f MiB, %.2fx one body\n", growth,
              growth / 120);
  const bool answered = std::ranges::all_of(statuses, [](int status) { return status < 500; });
  if (!answered || !stored) std::fprintf(stderr, "ten at once: not all answered and stored\n");
  return answered && stored;
}

// With `only` ("document 50", or "ten"), that alone, as for a profile of the gateway.
int Run(std::string_view only) {
  const bench::LinkedGateway world;
  world.ContactWrites("the first message opens the contact's session");
  const auto database = Must(sql::Pool::Open({}, {{.path = world.data_dir() / "ostrel.db"}}));
  bool within = true;
  std::printf("%-14s %8s %7s %21s %21s\n", "request", "body", "status", "peak until answered",
              "peak until stored");
  for (const Kind& kind : kKinds) {
    for (const std::size_t mib : {1, 50, 100}) {
      if (!only.empty() && fmt::format("{} {}", kind.name, mib) != only) continue;
      const std::string name(kind.name);
      const std::string body = Body(kind, world.channel(), mib * kMiB);
      const pid_t gateway = world.gateway_pid();
      ResetPeak(gateway);
      const double before = test::ResidentMiB(gateway);
      const test::RawResponse answer =
          Must(test::CallApi(world.gateway_port(), "POST", kind.path, body));
      const double answered = test::PeakResidentMiB(gateway) - before;
      // A sent message is stored after the answer, from its event, by the gateway's dispatcher.
      if (answer.status == 201) {
        const std::string id = test::StringField(answer, "messageId");
        const bool stored = test::Eventually([&] {
          return Must(database->QueryRow<std::int64_t>(
                     {}, "SELECT COUNT(*) FROM gateway_messages WHERE platform_message_id = ?1",
                     id)) == std::optional<std::int64_t>(1);
        });
        if (!stored) std::fprintf(stderr, "%s: message %s not stored\n", name.c_str(), id.c_str());
      }
      const double stored = test::PeakResidentMiB(gateway) - before;
      const double size = static_cast<double>(mib);
      std::printf("%-14s %4zu MiB %7d %8.0f MiB %9.2fx %8.0f MiB %9.2fx\n", name.c_str(), mib,
                  answer.status, answered, answered / size, stored, stored / size);
      if (answer.status >= 500) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), answer.body.substr(0, 300).c_str());
        within = false;
      }
      if (mib >= 50 && answered > kCeiling * size + kTouched) within = false;
    }
  }
  std::printf("ceiling: %.0fx the body until answered, for 50 MiB and more\n", kCeiling);
  if (only.empty() || only == "ten") within = TenAtOnce(world, *database) && within;
  return within ? 0 : 1;
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) { return ostrel::Run(argc > 1 ? argv[1] : ""); }
