// A history chunk into rows: the compressed chunk of 50,000 messages (and of 5,000) taken the
// gateway's way, inflated and decoded, turned into message rows, stored if new and moved into the
// chats' previews, against a floor measured in the same run: zlib inflate, protobuf decode and one
// bare bulk INSERT of the same rows in one transaction, on a fresh database of the same schema with
// the same journal (WAL) and synchronous level (FULL). Each round starts from an empty data
// folder. Fails when 50,000 messages take more than twice the floor, or more than 12 times 5,000.

#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "gateway/channel/message_repository.h"
#include "gateway/channel/remote_repository.h"
#include "gateway/core/store.h"
#include "gateway/core/unit_of_work.h"
#include "gateway/whatsapp/history_rows.h"
#include "gateway/whatsapp/mapper.h"
#include "tamsel/messaging/history_sync.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace ostrel::gateway {
namespace {

using test::Must;
namespace hs = WAWebProtobufsHistorySync;

constexpr int kChats = 100;
constexpr int kRounds = 5;

// `count` messages over kChats chats, half of them sent, compressed as the phone sends a chunk.
Bytes Chunk(int count) {
  hs::HistorySync chunk;
  chunk.set_synctype(hs::HistorySync::INITIAL_BOOTSTRAP);
  for (int c = 0; c < kChats; ++c) {
    hs::Conversation* chat = chunk.add_conversations();
    chat->set_id(fmt::format("4915550{:04}@s.whatsapp.net", c));
    for (int i = c; i < count; i += kChats) {
      auto* message = chat->add_messages()->mutable_message();
      message->mutable_key()->set_id(fmt::format("3EB0{:016X}", i));
      message->mutable_key()->set_remotejid(chat->id());
      message->mutable_key()->set_fromme(i % 2 == 0);
      message->set_messagetimestamp(1'700'000'000 + i);
      message->mutable_message()->set_conversation(
          fmt::format("message {} of the history, as long as people write them", i));
    }
  }
  const std::string plain = chunk.SerializeAsString();
  uLongf size = compressBound(plain.size());
  Bytes compressed(size);
  if (compress2(compressed.data(), &size, reinterpret_cast<const Bytef*>(plain.data()),
                plain.size(), Z_DEFAULT_COMPRESSION) != Z_OK) {
    std::abort();
  }
  compressed.resize(size);
  return compressed;
}

// A fresh data folder with the gateway's schema and one remote per chat.
struct Folder {
  Folder() {
    for (int c = 0; c < kChats; ++c) {
      Must(SqliteRemoteProjectionRepository(*store).InsertIfNew(
          {}, {.channel_id = channel.String(),
               .remote_id = fmt::format("4915550{:04}@s.whatsapp.net", c),
               .type = "USER",
               .platform = "WHATSAPP"}));
    }
  }
  test::TempDir dir;
  std::unique_ptr<SqliteStore> store = Must(NewSqliteStore({}, dir.path()));
  Uuid channel = Uuid::Random();
};

// The gateway's path for a chunk, as a linked channel takes it.
double GatewayMillis(const Bytes& compressed) {
  Folder folder;
  SqliteMessageProjectionRepository messages(*folder.store);
  SqliteRemoteProjectionRepository remotes(*folder.store);
  SqliteUnitOfWork uow(folder.store->DB(), nullptr);
  const Stopwatch watch;
  const tamsel::HistoryChunk chunk = Must(tamsel::ParseHistoryChunk(compressed));
  const std::vector<projections::Message> rows = whatsapp::BuildHistorySyncMessageRecords(
      nullptr, chunk.get(), SystemClock().Now(), folder.channel);
  Must(whatsapp::StoreHistoryRows({}, &uow, messages, remotes, rows));
  const double millis = std::chrono::duration<double, std::milli>(watch.Elapsed()).count();
  const auto stored =
      *Must(folder.store->DB().QueryRow<std::int64_t>({}, "SELECT COUNT(*) FROM gateway_messages"));
  if (static_cast<std::size_t>(stored) != rows.size()) {
    std::fprintf(stderr, "%lld of %zu rows stored\n", static_cast<long long>(stored), rows.size());
    std::abort();
  }
  return millis;
}

void Check(sqlite3* db, int code) {
  if (code != SQLITE_OK && code != SQLITE_DONE) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// Inflate, decode, and the same rows in one prepared INSERT, one transaction.
double BareMillis(const Bytes& compressed, const std::vector<projections::Message>& rows) {
  Folder folder;
  const std::string path = folder.dir / "ostrel.db";
  folder.store->Close();
  sqlite3* db = nullptr;
  Check(db, sqlite3_open(path.c_str(), &db));
  Check(db, sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL", nullptr,
                         nullptr, nullptr));
  sqlite3_stmt* insert = nullptr;
  Check(db, sqlite3_prepare_v2(db,
                               "INSERT INTO gateway_messages (id, channel_id, remote_id, "
                               "platform_message_id, direction, platform, sender_remote_id, "
                               "content, occurred_at, observed_at, version) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                               -1, &insert, nullptr));
  const Stopwatch watch;
  std::string plain(std::size_t{64} << 20, '\0');
  uLongf size = plain.size();
  if (uncompress(reinterpret_cast<Bytef*>(plain.data()), &size, compressed.data(),
                 compressed.size()) != Z_OK) {
    std::abort();
  }
  hs::HistorySync chunk;
  if (!chunk.ParseFromArray(plain.data(), static_cast<int>(size))) std::abort();
  Check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
  const auto text = [&](int at, const std::string& value) {
    sqlite3_bind_text(insert, at, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  };
  for (const projections::Message& m : rows) {
    text(1, m.id);
    text(2, m.channel_id);
    text(3, m.remote_id);
    text(4, m.platform_message_id);
    text(5, m.direction);
    text(6, m.platform);
    text(7, m.sender_remote_id);
    text(8, m.content);
    sqlite3_bind_int64(insert, 9, m.occurred_at.UnixMillis());
    sqlite3_bind_int64(insert, 10, m.observed_at.UnixMillis());
    sqlite3_bind_int64(insert, 11, m.version);
    Check(db, sqlite3_step(insert));
    sqlite3_reset(insert);
  }
  Check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
  const double millis = std::chrono::duration<double, std::milli>(watch.Elapsed()).count();
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return millis;
}

struct Figures {
  double gateway;
  double bare;
};

// The fastest of kRounds for each, the rounds alternating between the two.
Figures Measure(int count) {
  const Bytes compressed = Chunk(count);
  const Uuid channel = Uuid::Random();
  const std::vector<projections::Message> rows = whatsapp::BuildHistorySyncMessageRecords(
      nullptr, Must(tamsel::ParseHistoryChunk(compressed)).get(), SystemClock().Now(), channel);
  Figures best{1e18, 1e18};
  for (int round = 0; round < kRounds; ++round) {
    best.gateway = std::min(best.gateway, GatewayMillis(compressed));
    best.bare = std::min(best.bare, BareMillis(compressed, rows));
  }
  std::printf("%d messages (%zu KiB compressed): gateway %.1f ms, bare %.1f ms\n", count,
              compressed.size() / 1024, best.gateway, best.bare);
  return best;
}

int Run() {
  const Figures small = Measure(5'000);
  const Figures large = Measure(50'000);
  const double ratio = large.gateway / large.bare;
  const double growth = large.gateway / small.gateway;
  std::printf(
      "a history chunk of 50,000 messages into rows: %.0f ms, %.2f times inflate, parse and a "
      "bare bulk insert (at most 2); %.2f times 5,000 messages (at most 12)\n",
      large.gateway, ratio, growth);
  return ratio <= 2 && growth <= 12 ? 0 : 1;
}

}  // namespace
}  // namespace ostrel::gateway

int main() { return ostrel::gateway::Run(); }
