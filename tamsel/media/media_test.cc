#include "tamsel/media/media.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "base/digest.h"
#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "testing/media_hosts/media_host.h"
#include "testing/support/assertions.h"
#include "testing/support/log_capture.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waServerSync/WAServerSync.pb.h"

namespace ostrel::tamsel {
namespace {

using test::MediaHost;
using test::MediaReply;
using test::MediaRequest;

TEST(MediaTypeTest, ClassesKeysAndSizesOfSchemaMessages) {
  WAWebProtobufsE2E::StickerMessage sticker;
  WAWebProtobufsHistorySync::StickerMetadata history_sticker;
  WAWebProtobufsE2E::ImageMessage image;
  for (const google::protobuf::Message* message :
       std::initializer_list<const google::protobuf::Message*>{&sticker, &history_sticker,
                                                               &image}) {
    EXPECT_EQ(GetMediaType(*message), MediaType::kImage) << message->GetDescriptor()->name();
  }
  EXPECT_EQ(MediaTypeText(MediaType::kImage), "WhatsApp Image Keys");
  EXPECT_EQ(MmsType(MediaType::kImage), "image");
  EXPECT_EQ(MmsType(MediaType::kHistory), "md-msg-hist");
  EXPECT_EQ(GetMediaType(WAWebProtobufsE2E::ExtendedTextMessage()), std::nullopt);
  EXPECT_EQ(GetMediaType(WAWebProtobufsE2E::LocationMessage()), std::nullopt);

  WAServerSync::ExternalBlobReference blob;
  blob.set_filesizebytes(1234);
  EXPECT_EQ(ToDownloadable(blob).Size(), 1234);
  EXPECT_EQ(ToDownloadable(blob).media_type, MediaType::kAppState);
  // An absent length is unknown, not zero: a message that omits it must still download.
  EXPECT_EQ(ToDownloadable(image).Size(), -1);
  image.set_filelength(0);
  EXPECT_EQ(ToDownloadable(image).Size(), 0);
  EXPECT_EQ(ToDownloadable(WAWebProtobufsE2E::LocationMessage()).Size(), -1);

  const Bytes key = RandomBytes(32);
  const MediaKeys as_image = GetMediaKeys(key, MediaType::kImage);
  const MediaKeys as_video = GetMediaKeys(key, MediaType::kVideo);
  EXPECT_NE(as_image.cipher_key, as_video.cipher_key);
  EXPECT_NE(as_image.iv, as_video.iv);
  EXPECT_EQ(ToBytes(as_image.iv),
            ToBytes(ByteView(HkdfSha256(key, {}, "WhatsApp Image Keys", 112)).first(16)));
}

TEST(RetryAfterTest, ReadsSecondsAndDates) {
  const Time now = Time::FromUnix(1'700'000'000);
  EXPECT_EQ(ParseRetryAfter("7", now), Duration(7s));
  EXPECT_EQ(ParseRetryAfter("99999999999999999999999", now), SaturatedSeconds(INT64_MAX));
  // 1'700'000'030 is Tue, 14 Nov 2023 22:13:50 GMT.
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:13:50 GMT", now), Duration(30s));
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:00:00 GMT", now), Duration::zero());
  EXPECT_EQ(ParseRetryAfter("soon", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("-3", now), std::nullopt);
}

// What the fake connection gives out, changeable by each test.
class FakeConnection final : public MediaConnection {
 public:
  Result<MediaConn> RefreshMediaConn(const Context&) override {
    const std::lock_guard lock(mutex);
    return endpoints;
  }
  std::mutex mutex;
  MediaConn endpoints{.auth = "secret auth+/="};
};

// Media hosts that keep what is uploaded to them, by token, and serve it back.
class MediaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { authority_ = test::Must(test::TestAuthority::New()).release(); }
  static void TearDownTestSuite() { delete authority_; }

  // A host that answers by `behaviour` first, then serves the blobs.
  MediaHost& AddHost(std::function<std::optional<MediaReply>(const MediaRequest&)> behaviour = {}) {
    hosts_.push_back(
        test::Must(MediaHost::Start(*authority_, [this, behaviour](const MediaRequest& request) {
          if (behaviour) {
            if (auto reply = behaviour(request)) return *reply;
          }
          return Serve(request);
        })));
    const std::lock_guard lock(connection_.mutex);
    connection_.endpoints.hosts.push_back({hosts_.back()->host()});
    return *hosts_.back();
  }

  MediaReply Serve(const MediaRequest& request) {
    const std::lock_guard lock(mutex_);
    seen_.push_back(request);
    if (request.method == "POST") {
      const std::string token(
          Cut(request.target.substr(request.target.rfind('/') + 1), "?")->first);
      blobs_[token] = request.body;
      return {.body = fmt::format(
                  R"({{"url":"https://x/{0}","direct_path":"/v/{0}?ccb=9","handle":"h"}})", token)};
    }
    if (request.method == "DELETE") return {.status = 204};
    // "/v/<token>?ccb=9&hash=..." serves the blob of that token.
    const std::string_view path = Cut(request.target, "?")->first;
    const auto blob = blobs_.find(std::string(TrimPrefix(path, "/v/")));
    if (blob == blobs_.end()) return {.status = 404};
    return {.body = blob->second};
  }

  MediaClient NewClient(MediaSettings settings = {}) {
    settings.http.ca_file = authority_->ca_file();
    settings.wait = [this](const Context&, Duration delay) -> Result<void> {
      const std::lock_guard lock(mutex_);
      waits_.push_back(delay);
      return {};
    };
    return MediaClient(connection_, std::move(settings), log_.logger());
  }

  static DownloadableMessage Describe(const UploadResponse& uploaded, MediaType type) {
    return {.media_type = type,
            .type_name = "ImageMessage",
            .direct_path = uploaded.direct_path,
            .media_key = ToString(uploaded.media_key),
            .file_enc_sha256 = ToString(uploaded.file_enc_sha256),
            .file_sha256 = ToString(uploaded.file_sha256),
            .file_length = uploaded.file_length};
  }

  std::string BlobOf(const UploadResponse& uploaded) {
    const std::lock_guard lock(mutex_);
    return blobs_.at(Base64(uploaded.file_enc_sha256, Base64Form::kUrl));
  }

  // Downloads into a new file of the temporary folder and gives its content.
  Result<std::string> DownloadFile(MediaClient& client, const DownloadableMessage& message) {
    const std::string path = folder_ / fmt::format("download-{}", files_++);
    TRY_ASSIGN(const UniqueFd file, OpenFile(path, O_RDWR | O_CREAT | O_TRUNC));
    // Something left from before, which the download must not keep.
    TRY(WriteAll(file.get(), std::string(100'000, 'x')));
    TRY(client.DownloadToFile({}, message, file.get()));
    return ReadFile(path);
  }

  std::vector<Duration> Waits() {
    const std::lock_guard lock(mutex_);
    return waits_;
  }

  static test::TestAuthority* authority_;
  test::LogCapture log_;
  test::TempDir folder_;
  FakeConnection connection_;
  std::mutex mutex_;
  std::map<std::string, std::string> blobs_;  // guarded by mutex_
  std::vector<MediaRequest> seen_;            // guarded by mutex_
  std::vector<Duration> waits_;               // guarded by mutex_
  std::vector<std::unique_ptr<MediaHost>> hosts_;
  int files_ = 0;
};

test::TestAuthority* MediaTest::authority_ = nullptr;

std::string RunCommand(const std::string& command) {
  const std::string line = command + " 2>&1";
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(line.c_str(), "r"), ::pclose);
  char buffer[4096];
  while (const std::size_t size = std::fread(buffer, 1, sizeof buffer, pipe.get())) {
    output.append(buffer, size);
  }
  return output;
}

TEST_F(MediaTest, OpensslDecryptsAnUploadAndConfirmsItsMac) {
  AddHost();
  MediaClient client = NewClient();
  for (const auto& [size, blob_size] : {std::pair{0, 26}, {16, 42}, {1000, 1018}}) {
    const Bytes plaintext = RandomBytes(size);
    ASSERT_OK_AND_ASSIGN(const UploadResponse uploaded,
                         client.Upload({}, plaintext, MediaType::kImage));
    const std::string blob = BlobOf(uploaded);
    ASSERT_EQ(blob.size(), static_cast<std::size_t>(blob_size)) << size;
    EXPECT_EQ(uploaded.file_length, static_cast<std::uint64_t>(size));
    EXPECT_EQ(ToBytes(Sha256(blob)), uploaded.file_enc_sha256);
    EXPECT_EQ(ToBytes(Sha256(plaintext)), uploaded.file_sha256);

    const MediaKeys keys = GetMediaKeys(uploaded.media_key, MediaType::kImage);
    const std::string ciphertext = blob.substr(0, blob.size() - 10);
    ASSERT_OK(WriteFile(folder_ / "ct", ciphertext));
    ASSERT_OK(WriteFile(folder_ / "mac-input", Concat({keys.iv, ciphertext})));
    ASSERT_EQ(
        RunCommand(fmt::format("openssl enc -d -aes-256-cbc -K {} -iv {} -in {} -out {}",
                               Hex(keys.cipher_key), Hex(keys.iv), folder_ / "ct", folder_ / "pt")),
        "");
    EXPECT_EQ(test::Must(ReadFile(folder_ / "pt")), ToString(plaintext));
    const std::string mac =
        RunCommand(fmt::format("openssl dgst -sha256 -mac HMAC -macopt hexkey:{} -r {}",
                               Hex(keys.mac_key), folder_ / "mac-input"));
    EXPECT_EQ(mac.substr(0, 20), Hex(ByteView(blob).last(10)));
  }
}

TEST_F(MediaTest, UploadRequestNamesTheClassAndToken) {
  AddHost();
  AddHost();
  MediaClient client = NewClient();
  ASSERT_OK_AND_ASSIGN(const UploadResponse uploaded,
                       client.Upload({}, "photo", MediaType::kImage));
  EXPECT_EQ(uploaded.handle, "h");
  ASSERT_EQ(seen_.size(), 1u);
  const std::string token = Base64(uploaded.file_enc_sha256, Base64Form::kUrl);
  ASSERT_EQ(token.back(), '=');
  EXPECT_EQ(seen_[0].target, fmt::format("/mms/image/{}?auth=secret+auth%2B%2F%3D&token={}%3D",
                                         token, TrimSuffix(token, "=")));
  EXPECT_EQ(*seen_[0].Header("Origin"), kServiceOrigin);
  EXPECT_EQ(*seen_[0].Header("Referer"), std::string(kServiceOrigin) + "/");

  // Messenger voice notes go to the last host; newsletters are not encrypted.
  MediaClient messenger = NewClient({.messenger_user_agent = "agent"});
  ASSERT_OK(messenger.Upload({}, "voice", MediaType::kAudio));
  EXPECT_TRUE(seen_.back().target.starts_with("/wa-msgr/mms/ptt/"));
  EXPECT_EQ(hosts_[1]->requests(), 1);
  ASSERT_OK_AND_ASSIGN(const UploadResponse news,
                       client.UploadNewsletter({}, "news", MediaType::kImage));
  EXPECT_TRUE(news.media_key.empty());
  EXPECT_EQ(seen_.back().body, "news");
  EXPECT_TRUE(seen_.back().target.starts_with(
      fmt::format("/newsletter/newsletter-image/{}?", Base64(Sha256("news"), Base64Form::kUrl))));
}

TEST_F(MediaTest, UploadFailuresAndDeletion) {
  AddHost([](const MediaRequest& request) -> std::optional<MediaReply> {
    if (request.target.contains("/document/")) return MediaReply{.status = 500};
    if (request.target.contains("/video/")) return MediaReply{.body = "[]"};
    if (request.method == "DELETE" && request.target.contains("/audio/"))
      return MediaReply{.status = 404};
    return std::nullopt;
  });
  MediaClient client = NewClient();
  EXPECT_EQ(test::ErrorText(client.Upload({}, "x", MediaType::kDocument)),
            "upload failed with status code 500");
  EXPECT_TRUE(test::ErrorText(client.Upload({}, "x", MediaType::kVideo))
                  .starts_with("failed to parse upload response"));

  const Bytes hash = RandomBytes(32);
  ASSERT_OK(client.DeleteMedia({}, MediaType::kHistory, "/v/t1?ccb=1", hash, ""));
  EXPECT_EQ(seen_.back().target,
            fmt::format("/mms/md-msg-hist/{0}?auth=secret+auth%2B%2F%3D&d_md={1}&token={2}",
                        Base64(hash, Base64Form::kUrl), Base64("/v/t1", Base64Form::kRawUrl),
                        std::string(TrimSuffix(Base64(hash, Base64Form::kUrl), "=")) + "%3D"));
  ASSERT_OK(client.DeleteMedia({}, MediaType::kHistory, "?all", hash, "handle"));
  EXPECT_TRUE(seen_.back().target.contains(
      fmt::format("d_md={}&e_handle=handle&", Base64("?all", Base64Form::kRawUrl))));
  EXPECT_EQ(test::ErrorText(client.DeleteMedia({}, MediaType::kAudio, "/v/x", hash, "")),
            "media delete failed with status code 404");
  // The token stays out of every error text and log line.
  EXPECT_FALSE(log_.Contains("secret"));
}

TEST_F(MediaTest, UploadsDownloadIdenticallyToMemoryAndToFile) {
  AddHost();
  MediaClient client = NewClient();
  for (const std::size_t size : {0, 15, 16, 100'000}) {
    const Bytes plaintext = RandomBytes(size);
    ASSERT_OK_AND_ASSIGN(const UploadResponse uploaded,
                         client.Upload({}, plaintext, MediaType::kVideo));
    const DownloadableMessage message = Describe(uploaded, MediaType::kVideo);
    ASSERT_OK_AND_ASSIGN(const Bytes in_memory, client.Download({}, message));
    EXPECT_EQ(in_memory, plaintext);
    ASSERT_OK_AND_ASSIGN(const std::string in_file, DownloadFile(client, message));
    EXPECT_EQ(in_file, ToString(plaintext));
  }
  const MediaRequest& last = seen_.back();
  EXPECT_TRUE(last.target.contains("&mms-type=video&__wa-mms="));
  EXPECT_EQ(*last.Header("Origin"), kServiceOrigin);

  // The stream upload writes the same kind of blob, through a temporary file.
  const Bytes large = RandomBytes(200'003);
  std::size_t offset = 0;
  ASSERT_OK_AND_ASSIGN(
      const UploadResponse streamed,
      client.UploadReader(
          {},
          [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
            const std::size_t size =
                std::min<std::size_t>({buffer.size(), large.size() - offset, 7000});
            std::copy_n(large.begin() + static_cast<std::ptrdiff_t>(offset), size, buffer.begin());
            offset += size;
            return size;
          },
          MediaType::kDocument));
  EXPECT_EQ(streamed.file_length, large.size());
  EXPECT_EQ(BlobOf(streamed).size(), large.size() + 16 - large.size() % 16 + 10);
  ASSERT_OK_AND_ASSIGN(const Bytes again,
                       client.Download({}, Describe(streamed, MediaType::kDocument)));
  EXPECT_EQ(again, large);
}

TEST_F(MediaTest, HostFailuresDecideWhetherToRetryOrMoveOn) {
  MediaClient client = NewClient();
  const Bytes plaintext = RandomBytes(5000);
  AddHost();
  ASSERT_OK_AND_ASSIGN(const UploadResponse uploaded,
                       client.Upload({}, plaintext, MediaType::kImage));
  const DownloadableMessage message = Describe(uploaded, MediaType::kImage);
  connection_.endpoints.hosts.clear();

  struct Case {
    std::string name;
    MediaReply first_host;
    bool reaches_second;
    std::vector<Duration> waits;
  };
  std::string blob = BlobOf(uploaded);
  std::string flipped = blob;
  flipped[100] ^= 1;
  const std::vector<Case> cases = {
      {"404 stops at once", {.status = 404}, false, {}},
      {"500 moves on without retrying", {.status = 500}, true, {}},
      {"a flipped byte moves on", {.body = flipped}, true, {}},
      {"10 bytes are too short", {.body = "0123456789"}, true, {}},
      {"503 is retried before moving on", {.status = 503}, true, {1s, 2s, 3s, 4s, 5s}},
      {"Retry-After is honoured",
       {.status = 429, .headers = {{"Retry-After", "7"}}},
       true,
       {7s, 7s, 7s, 7s, 7s}},
      {"a cut transfer is retried",
       {.body = blob.substr(0, 100), .cut_short_by = 50},
       true,
       {1s, 2s, 3s, 4s, 5s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hosts_.clear();
    connection_.endpoints.hosts.clear();
    waits_.clear();
    MediaHost& first = AddHost([&](const MediaRequest&) { return std::optional(c.first_host); });
    MediaHost& second = AddHost();
    for (const bool to_file : {false, true}) {
      if (to_file) {
        auto downloaded = DownloadFile(client, message);
        if (c.reaches_second) {
          ASSERT_OK(downloaded);
          EXPECT_EQ(*downloaded, ToString(plaintext));
        } else {
          EXPECT_TRUE(test::FailsWith(downloaded, kErrMediaDownloadFailedWith404));
        }
      } else {
        auto downloaded = client.Download({}, message);
        if (c.reaches_second) {
          ASSERT_OK(downloaded);
          EXPECT_EQ(*downloaded, plaintext);
        } else {
          EXPECT_TRUE(test::FailsWith(downloaded, kErrMediaDownloadFailedWith404));
          EXPECT_EQ(test::ErrorText(downloaded), "download failed with status code 404");
        }
      }
    }
    EXPECT_EQ(second.requests(), c.reaches_second ? 2 : 0);
    EXPECT_EQ(first.requests(), 2 * std::max<int>(1, static_cast<int>(c.waits.size())));
    std::vector<Duration> both = c.waits;
    both.insert(both.end(), c.waits.begin(), c.waits.end());
    EXPECT_EQ(Waits(), both);
  }
  // Only the last host's failure is wrapped.
  hosts_.clear();
  connection_.endpoints.hosts.clear();
  AddHost([](const MediaRequest&) { return std::optional(MediaReply{.status = 500}); });
  EXPECT_EQ(test::ErrorText(client.Download({}, message)),
            "failed to download media from last host: download failed with status code 500");
}

TEST_F(MediaTest, ContentMismatchesComeWithTheData) {
  AddHost();
  MediaClient client = NewClient();
  const Bytes plaintext = RandomBytes(300);
  ASSERT_OK_AND_ASSIGN(const UploadResponse uploaded,
                       client.Upload({}, plaintext, MediaType::kImage));
  DownloadableMessage message = Describe(uploaded, MediaType::kImage);
  message.file_length = 301;
  auto downloaded = client.Download({}, message);
  ASSERT_TRUE(test::FailsWith(downloaded, kErrFileLengthMismatch));
  EXPECT_EQ(downloaded.error().text(), "file length does not match: expected 301, got 300");
  ASSERT_NE(downloaded.error().As<MismatchedMedia>(), nullptr);
  EXPECT_EQ(downloaded.error().As<MismatchedMedia>()->data, plaintext);
  EXPECT_NE(client.DownloadMediaWithPath({}, message).error().As<MismatchedMedia>(), nullptr);
  EXPECT_EQ(hosts_[0]->requests(), 3);  // the upload and two downloads: no other host, no retry
  EXPECT_TRUE(test::FailsWith(DownloadFile(client, message), kErrFileLengthMismatch));

  message.file_length.reset();
  message.file_sha256 = std::string(32, 'x');
  EXPECT_TRUE(test::FailsWith(client.Download({}, message), kErrInvalidMediaSHA256));
  // Unknown length and no hash: nothing to check the plaintext against.
  message.file_sha256.clear();
  ASSERT_OK_AND_ASSIGN(const std::string in_file, DownloadFile(client, message));
  EXPECT_EQ(in_file, ToString(plaintext));
}

TEST_F(MediaTest, RefusesWhatCannotBeFetchedSafely) {
  MediaClient client = NewClient();
  const DownloadableMessage path_to_another_host{
      .media_type = MediaType::kImage, .direct_path = "@127.0.0.1:1/x", .file_enc_sha256 = ""};
  const DownloadableMessage file_url{.media_type = MediaType::kImage, .url = "file:///etc/passwd"};
  const DownloadableMessage contact{.type_name = "ContactMessage", .direct_path = "/v/x"};

  EXPECT_TRUE(
      test::FailsWith(client.Download({}, {.media_type = MediaType::kImage, .direct_path = "/v/x"}),
                      kErrNoMediaHosts));
  AddHost();
  for (const bool to_file : {false, true}) {
    const auto run = [&](const DownloadableMessage& message) -> Result<void> {
      if (to_file) {
        TRY(DownloadFile(client, message));
      } else {
        TRY(client.Download({}, message));
      }
      return {};
    };
    EXPECT_EQ(test::ErrorText(run(path_to_another_host)),
              "media download path does not start with slash: @127.0.0.1:1/x");
    EXPECT_TRUE(test::FailsWith(run(file_url), http::kErrInvalidRequest));
    EXPECT_EQ(test::ErrorText(run(contact)), "unknown media type ContactMessage");
    EXPECT_TRUE(test::FailsWith(run({.media_type = MediaType::kImage}), kErrNoURLPresent));
  }
  EXPECT_EQ(hosts_[0]->requests(), 0);
  connection_.endpoints.hosts.clear();
  EXPECT_TRUE(test::FailsWith(client.Upload({}, "x", MediaType::kImage), kErrNoMediaHosts));
  EXPECT_TRUE(test::FailsWith(client.DeleteMedia({}, MediaType::kImage, "/x", Bytes(32), ""),
                              kErrNoMediaHosts));
}

TEST_F(MediaTest, MessagesChooseWhereTheirContentComesFrom) {
  MediaHost& host = AddHost();
  MediaClient client = NewClient();
  const Bytes plaintext = RandomBytes(100);
  ASSERT_OK_AND_ASSIGN(const UploadResponse uploaded,
                       client.Upload({}, plaintext, MediaType::kImage));
  const std::string token = Base64(uploaded.file_enc_sha256, Base64Form::kUrl);

  // A URL on any host but the legacy one is fetched as it stands, without the media hosts' query.
  WAWebProtobufsE2E::Message message;
  WAWebProtobufsE2E::ImageMessage& image = *message.mutable_imagemessage();
  image.set_url(fmt::format("https://{}/v/{}?own=1", host.host(), token));
  image.set_mediakey(ToString(uploaded.media_key));
  image.set_fileencsha256(ToString(uploaded.file_enc_sha256));
  image.set_filesha256(ToString(uploaded.file_sha256));
  image.set_filelength(uploaded.file_length);
  EXPECT_EQ(client.DownloadAny({}, &message), plaintext);
  EXPECT_EQ(seen_.back().target, fmt::format("/v/{}?own=1", token));

  // A legacy URL goes through the media hosts when there is a direct path, and fails without.
  image.set_url(std::string(kLegacyMediaUrlPrefix) + "/d/f/old.enc");
  image.set_directpath(uploaded.direct_path);
  EXPECT_EQ(client.DownloadAny({}, &message), plaintext);
  EXPECT_TRUE(seen_.back().target.contains("&mms-type=image&__wa-mms="));
  image.clear_directpath();
  EXPECT_TRUE(test::FailsWith(client.DownloadAny({}, &message), kErrNoURLPresent));
  EXPECT_TRUE(log_.Contains("old.enc"));

  EXPECT_TRUE(test::FailsWith(client.DownloadAny({}, nullptr), kErrNothingDownloadableFound));
  message.mutable_locationmessage();
  message.clear_imagemessage();
  EXPECT_TRUE(test::FailsWith(client.DownloadAny({}, &message), kErrNothingDownloadableFound));
  EXPECT_TRUE(test::FailsWith(client.DownloadThumbnail({}, WAWebProtobufsE2E::ImageMessage()),
                              kErrUnknownMediaType));
  EXPECT_TRUE(test::FailsWith(
      client.DownloadThumbnail({}, WAWebProtobufsE2E::ExtendedTextMessage()), kErrNoURLPresent));
  // Of the same short name, from another schema package: no link preview.
  EXPECT_EQ(test::ErrorText(client.DownloadThumbnail(
                {}, WAConsumerApplication::ConsumerApplication_ExtendedTextMessage())),
            "unknown media type 'ExtendedTextMessage'");
  EXPECT_EQ(test::ErrorText(client.DownloadFB({}, nullptr, MediaType::kImage)),
            "media download path does not start with slash: ");
}

}  // namespace
}  // namespace ostrel::tamsel
