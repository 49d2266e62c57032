#include "tamsel/messaging/history_sync.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/compress.h"
#include "tamsel/connection/errors.h"
#include "tamsel/messaging/test_devices.h"
#include "tamsel/proto/codec.h"
#include "testing/support/eventually.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"

namespace ostrel::tamsel {
namespace {

namespace hs = WAWebProtobufsHistorySync;
using messaging_test::LidJID;
using messaging_test::PhoneJID;
using Notification = WAWebProtobufsE2E::HistorySyncNotification;
using ostrel::test::Eventually;
using ostrel::test::Must;

Bytes Compressed(const hs::HistorySync& chunk) {
  return Deflate(*Encode(chunk), Compression::kZlib);
}

hs::HistorySync ChunkWithSecret(hs::HistorySync::HistorySyncType type) {
  hs::HistorySync chunk;
  chunk.set_synctype(type);
  chunk.set_chunkorder(3);
  chunk.set_progress(40);
  hs::Conversation& chat = *chunk.add_conversations();
  chat.set_id("4915550001@s.whatsapp.net");
  auto& record = *chat.add_messages()->mutable_message();
  record.mutable_key()->set_id("OLD1");
  record.mutable_key()->set_remotejid(chat.id());
  record.set_messagesecret(std::string(32, 's'));
  auto& mapping = *chunk.add_phonenumbertolidmappings();
  mapping.set_pnjid("4915550001@c.us");
  mapping.set_lidjid("777@lid");
  chunk.mutable_globalsettings()->set_chatdblidmigrationtimestamp(1700000000);
  auto& name = *chunk.add_pushnames();
  name.set_id("4915550001@s.whatsapp.net");
  name.set_pushname("Ana");
  return chunk;
}

TEST(ParseHistoryChunkTest, InflatesAndDecodesOrSaysWhichStepFailed) {
  const hs::HistorySync chunk = ChunkWithSecret(hs::HistorySync::RECENT);
  const Bytes good = Compressed(chunk);
  ASSERT_OK_AND_ASSIGN(const HistoryChunk parsed, ParseHistoryChunk(good));
  EXPECT_EQ(parsed->chunkorder(), 3u);
  EXPECT_EQ(parsed->conversations(0).id(), "4915550001@s.whatsapp.net");

  Bytes cut = good;
  cut.resize(cut.size() / 2);
  Bytes corrupt = good;
  corrupt[4] ^= 0xff;
  const std::string not_a_chunk =
      "\x0a\x03"
      "abc";  // no sync type
  const struct {
    std::string name;
    Bytes input;
    std::string error_prefix;
  } cases[] = {
      {"empty", {}, "failed to prepare to decompress: "},
      {"gzip header", Deflate(*Encode(chunk), Compression::kGzip),
       "failed to prepare to decompress: "},
      {"cut short", cut, "failed to decompress: "},
      {"corrupt", corrupt, "failed to decompress: "},
      {"not a chunk", Deflate(not_a_chunk, Compression::kZlib), "failed to unmarshal: "},
  };
  for (const auto& c : cases) {
    const auto result = ParseHistoryChunk(c.input);
    EXPECT_TRUE(test::ErrorText(result).starts_with(c.error_prefix))
        << c.name << ": " << test::ErrorText(result);
  }

  // The bound holds while inflating, whatever the stream claims.
  const Bytes bomb = Deflate(std::string(4 << 20, 'x'), Compression::kZlib);
  const auto oversized = ParseHistoryChunk(bomb, 1 << 20);
  EXPECT_TRUE(test::FailsWith(oversized, kErrInflatedTooLarge));
  EXPECT_TRUE(test::ErrorText(oversized).starts_with("failed to decompress: "));
}

class HistorySyncLoopTest : public messaging_test::DevicesTest {
 protected:
  std::unique_ptr<HistorySyncLoop> Loop(HistorySyncSettings settings = {}) {
    return std::make_unique<HistorySyncLoop>(
        device_,
        HistorySyncLoop::Hooks{
            .download = [this](const Context& ctx,
                               const DownloadableMessage& blob) -> Result<Bytes> {
              {
                const std::lock_guard lock(mutex_);
                downloads_.push_back(blob);
              }
              if (block_downloads_) {
                (void)ctx.Sleep(1h);  // until the loop stops
                return Fail(kErrCanceled);
              }
              if (blob.direct_path == "/missing") return Fail("404");
              return blobs_.at(blob.direct_path);
            },
            .delete_media = [this](const Context&, MediaType type, std::string_view path, ByteView,
                                   std::string_view handle) -> Result<void> {
              EXPECT_EQ(type, MediaType::kHistory);
              const std::lock_guard lock(mutex_);
              deleted_.push_back(std::string(path) + "|" + std::string(handle));
              return {};
            },
            .dispatch =
                [this](const Event& event) {
                  const std::lock_guard lock(mutex_);
                  chunks_.push_back(std::get<events::HistorySync>(event).data);
                  return false;
                },
            .store_push_names =
                [this](const Context&, const hs::HistorySync& chunk) {
                  push_names_ += chunk.pushnames_size();
                },
            .send_node = [this](const Context&, const Node& node) -> Result<void> {
              const std::lock_guard lock(mutex_);
              sent_.push_back(node);
              return {};
            }},
        settings, Context(), Logger());
  }

  std::shared_ptr<Notification> Inline(const hs::HistorySync& chunk) {
    auto notice = std::make_shared<Notification>();
    const Bytes compressed = Compressed(chunk);
    notice->set_initialhistbootstrapinlinepayload(ToString(compressed));
    notice->set_directpath("/inline");
    notice->set_enchandle("H1");
    return notice;
  }

  std::shared_ptr<Notification> OnHost(const std::string& path, const hs::HistorySync& chunk) {
    blobs_[path] = Compressed(chunk);
    auto notice = std::make_shared<Notification>();
    notice->set_directpath(path);
    notice->set_mediakey(std::string(32, 'k'));
    notice->set_fileencsha256(std::string(32, 'e'));
    return notice;
  }

  std::size_t Chunks() {
    const std::lock_guard lock(mutex_);
    return chunks_.size();
  }
  std::vector<std::string> Deleted() {
    const std::lock_guard lock(mutex_);
    return deleted_;
  }

  const JID own_ = PhoneJID("4915550000", 2);
  std::shared_ptr<Device> device_ = Paired(own_);
  std::map<std::string, Bytes> blobs_;
  std::atomic<bool> block_downloads_ = false;
  std::atomic<int> push_names_ = 0;
  std::mutex mutex_;
  std::vector<DownloadableMessage> downloads_;  // guarded by mutex_
  std::vector<std::string> deleted_;            // guarded by mutex_
  std::vector<HistoryChunk> chunks_;            // guarded by mutex_
  std::vector<Node> sent_;                      // guarded by mutex_
};

TEST_F(HistorySyncLoopTest, TakesNotificationsInOrderAndDeletesOnlyWhatItHandled) {
  auto loop = Loop();
  hs::HistorySync first = ChunkWithSecret(hs::HistorySync::INITIAL_BOOTSTRAP);
  hs::HistorySync second = ChunkWithSecret(hs::HistorySync::RECENT);
  second.set_chunkorder(4);
  auto missing = OnHost("/missing", second);
  ASSERT_OK(loop->Enqueue({}, Inline(first)));
  ASSERT_OK(loop->Enqueue({}, missing));
  ASSERT_OK(loop->Enqueue({}, OnHost("/blob", second)));
  ASSERT_TRUE(Eventually([&] { return Deleted().size() == 2; }));

  // The inline chunk needed no download and was deleted all the same; the one that failed to
  // download gave no event and was left on the host.
  const std::lock_guard lock(mutex_);
  ASSERT_EQ(chunks_.size(), 2u);
  EXPECT_EQ(chunks_[0]->chunkorder(), 3u);
  EXPECT_EQ(chunks_[1]->chunkorder(), 4u);
  EXPECT_EQ(deleted_, (std::vector<std::string>{"/inline|H1", "/blob|"}));
  ASSERT_EQ(downloads_.size(), 2u);
  EXPECT_EQ(downloads_[1].media_type, MediaType::kHistory);
  EXPECT_EQ(downloads_[1].media_key, std::string(32, 'k'));
  EXPECT_EQ(loop->loop_starts(), 1u);
}

TEST_F(HistorySyncLoopTest, StoresTheKeyMaterialThatTheChunkTypeCarries) {
  // A push-name chunk stores names, never secrets, but still its pairs and settings.
  ASSERT_OK(
      Loop()->DownloadHistorySync({}, *Inline(ChunkWithSecret(hs::HistorySync::PUSH_NAME)), true));
  const JID chat = PhoneJID("4915550001");
  EXPECT_EQ(push_names_.load(), 1);
  EXPECT_FALSE(Must(device_->MsgSecrets()->GetMessageSecret({}, chat, chat, "OLD1")).secret);
  EXPECT_EQ(Must(device_->LIDs()->GetLIDForPN({}, chat)), LidJID("777"));
  EXPECT_EQ(device_->LIDMigrationTimestamp(), 1700000000);

  // Any other type stores the secrets instead of names.
  ASSERT_OK(
      Loop()->DownloadHistorySync({}, *Inline(ChunkWithSecret(hs::HistorySync::RECENT)), true));
  EXPECT_EQ(push_names_.load(), 1);
  EXPECT_EQ(Must(device_->MsgSecrets()->GetMessageSecret({}, chat, chat, "OLD1")).secret,
            Bytes(32, 's'));
}

TEST_F(HistorySyncLoopTest, EndsWhenIdleAndStartsAgainWithTheNextNotification) {
  auto patient = Loop({.idle_timeout = 1h});
  ASSERT_OK(patient->Enqueue({}, Inline(ChunkWithSecret(hs::HistorySync::RECENT))));
  ASSERT_TRUE(Eventually([&] { return Chunks() == 1; }));
  ASSERT_OK(patient->Enqueue({}, Inline(ChunkWithSecret(hs::HistorySync::RECENT))));
  ASSERT_TRUE(Eventually([&] { return Chunks() == 2; }));
  EXPECT_EQ(patient->loop_starts(), 1u);

  auto hasty = Loop({.idle_timeout = 1ms});
  for (int i = 0; i < 3; ++i) {
    ASSERT_OK(hasty->Enqueue({}, Inline(ChunkWithSecret(hs::HistorySync::RECENT))));
    ASSERT_TRUE(Eventually([&] { return Chunks() == 3u + i; }));
    ASSERT_TRUE(Eventually([&] { return !hasty->loop_running(); }));
  }
  EXPECT_EQ(hasty->loop_starts(), 3u);
}

TEST_F(HistorySyncLoopTest, StopEndsADownloadAndAWaitForRoomInTheQueue) {
  block_downloads_ = true;
  auto loop = Loop({.queue_capacity = 1});
  ASSERT_OK(loop->Enqueue({}, OnHost("/slow", ChunkWithSecret(hs::HistorySync::RECENT))));
  ASSERT_TRUE(Eventually([&] {
    const std::lock_guard lock(mutex_);
    return downloads_.size() == 1;
  }));
  ASSERT_OK(loop->Enqueue({}, OnHost("/next", ChunkWithSecret(hs::HistorySync::RECENT))));
  std::atomic<bool> done = false;
  Result<void> third;
  std::thread enqueuer([&] {
    third = loop->Enqueue({}, OnHost("/third", ChunkWithSecret(hs::HistorySync::RECENT)));
    done = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());  // the queue is full
  loop->Stop();
  enqueuer.join();
  EXPECT_TRUE(test::FailsWith(third, kErrCanceled));
  EXPECT_EQ(Chunks(), 0u);
  EXPECT_TRUE(Deleted().empty());
}

TEST_F(HistorySyncLoopTest, ServerErrorReceiptIsSealedAndNeedsAPairedDevice) {
  auto loop = Loop();
  ASSERT_OK(loop->SendHistorySyncServerErrorReceipt({}, "N1", Bytes(32, 'k')));
  {
    const std::lock_guard lock(mutex_);
    ASSERT_EQ(sent_.size(), 1u);
    const Node& receipt = sent_[0];
    EXPECT_EQ(receipt.tag, "receipt");
    EXPECT_EQ(std::get<std::string>(receipt.attrs.at("type")), "server-error");
    EXPECT_EQ(std::get<std::string>(receipt.attrs.at("category")), "peer");
    EXPECT_EQ(std::get<JID>(receipt.attrs.at("to")), own_.ToNonAD());
    const Node& encrypt = receipt.GetChildByTag({"encrypt"});
    ASSERT_EQ(encrypt.GetChildren().size(), 2u);
    EXPECT_EQ(encrypt.GetChildren()[0].tag, "enc_p");
    EXPECT_EQ(encrypt.GetChildren()[1].tag, "enc_iv");
  }

  HistorySyncLoop unpaired(Device::New({}, nullptr, nullptr), {}, {}, Context(), Logger());
  EXPECT_TRUE(test::FailsWith(unpaired.SendHistorySyncServerErrorReceipt({}, "N1", Bytes(32, 'k')),
                              kErrNotLoggedIn));
}

}  // namespace
}  // namespace ostrel::tamsel
