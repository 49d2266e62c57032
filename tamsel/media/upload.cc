/*
 * Uploads media to the service's hosts and deletes it there. Ordinary media is encrypted under a
 * fresh random key, either in memory or as a stream through a temporary file, while newsletter
 * media goes out as it is. Each way first works out the hash of the exact bytes to be sent,
 * because the upload URL is built from that hash, and only then hands a reader over those bytes to
 * one shared request. The host's answer fills in the rest of the response that the caller gets.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/cipher.h"
#include "base/defer.h"
#include "base/digest.h"
#include "base/file.h"
#include "base/json/value.h"
#include "base/random.h"
#include "base/text.h"
#include "tamsel/media/media.h"
#include "tamsel/media/sink.h"

namespace ostrel::tamsel {
namespace {

constexpr std::size_t kChunkSize = 32 * 1024;
// Upload answers are a few short texts.
constexpr std::size_t kMaxUploadAnswer = 1 << 20;

// Percent-escapes a query value as forms do: only letters, digits and "-_.~" stay.
std::string QueryEscape(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // The cast to unsigned char above matters here: isalnum is undefined for negative values other
    // than EOF, which bytes above 127 could become. For example, "a b/c" gives "a+b%2Fc".
    if (std::isalnum(byte) != 0 || std::string_view("-_.~").contains(c)) {
      escaped += c;
    } else if (c == ' ') {
      escaped += '+';
    } else {
      escaped += fmt::format("%{:02X}", byte);
    }
  }
  return escaped;
}

// The query part of a URL, its keys in the order given (callers give them sorted).
std::string Query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string query;
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) query += '&';
    query.append(key).append("=").append(QueryEscape(value));
  }
  return query;
}

// PKCS#7 padding: 1 to 16 bytes, each holding the pad length.
void Pad(Bytes& data) {
  // Whole blocks still gain a full block, so the pad length can always be read from the last byte:
  // 30 bytes get 2 more, 32 bytes get 16.
  const std::size_t pad = 16 - data.size() % 16;
  data.insert(data.end(), pad, static_cast<std::uint8_t>(pad));
}

// The blob of `plaintext`: its padded ciphertext, then the first 10 bytes of the MAC.
Result<Bytes> EncryptBlob(ByteView plaintext, const MediaKeys& keys) {
  Bytes blob;
  // 16 is the longest padding, so neither Pad nor the MAC makes the buffer grow again.
  blob.reserve(plaintext.size() + 16 + kMediaHmacLength);
  ostrel::Append(blob, plaintext);
  Pad(blob);
  TRY_ASSIGN(Aes256CbcBlocks cipher,
             Aes256CbcBlocks::New(keys.cipher_key, keys.iv, Aes256CbcBlocks::Direction::kEncrypt));
  TRY(cipher.Process(blob));
  // The MAC covers the IV and then the padded ciphertext, so it has to be computed after Process
  // has encrypted `blob` in place and before the MAC itself is appended.
  const ByteArray<32> mac = HmacSha256(keys.mac_key, {keys.iv, blob});
  ostrel::Append(blob, ByteView(mac).first(kMediaHmacLength));
  return blob;
}

// What EncryptStream learns on the way. The first hash and file_length describe the plaintext; the
// second hash and blob_length describe everything written, padding and MAC included. A plaintext
// of 100 bytes gives 112 of ciphertext and, with the 10 bytes of MAC, a blob_length of 122.
struct StreamedBlob {
  ByteArray<32> file_sha256;
  ByteArray<32> file_enc_sha256;
  std::uint64_t file_length = 0;
  std::uint64_t blob_length = 0;
};

// EncryptBlob for a stream, written to `fd` in chunks of 32 KiB from its start.
Result<StreamedBlob> EncryptStream(const MediaReader& plaintext, const MediaKeys& keys, int fd) {
  TRY_ASSIGN(Aes256CbcBlocks cipher,
             Aes256CbcBlocks::New(keys.cipher_key, keys.iv, Aes256CbcBlocks::Direction::kEncrypt));
  internal::FileSink file(fd);
  // Drops whatever a descriptor given by the caller held, so that no old bytes remain after a
  // shorter blob.
  TRY(file.Reset());
  Sha256Stream plain_sha;
  Sha256Stream blob_sha;
  HmacSha256Stream hmac(keys.mac_key);
  hmac.Update(keys.iv);
  StreamedBlob blob;
  Bytes buffer(kChunkSize + 16);
  std::size_t held = 0;  // plaintext bytes at the front of `buffer`, not yet encrypted
  for (bool ended = false; !ended;) {
    // `held` is below kChunkSize at each read, so the reader is never offered an empty span and a
    // size of 0 can only mean the end of the stream.
    TRY_ASSIGN_PREFIX(const std::size_t size,
                      plaintext(std::span(buffer).subspan(held, kChunkSize - held)),
                      "failed to read file");
    // Checked before `size` is used, since a larger one would carry the hash and `held` past the
    // part of the buffer that was offered.
    if (size > kChunkSize - held) return Fail("failed to read file: the reader overran its buffer");
    // Hashed now, because the cipher later overwrites these bytes in place.
    plain_sha.Update(ByteView(buffer).subspan(held, size));
    blob.file_length += size;
    held += size;
    ended = size == 0;
    // Readers may return short pieces. They are gathered until 32768 bytes, which are 2048 whole
    // blocks, so an incomplete block can only be left at the end.
    if (!ended && held < kChunkSize) continue;  // fill the chunk first
    std::size_t whole = held - held % 16;
    // The last round always pads, even with nothing held: 40 held bytes get 8 bytes of value 8 and
    // make 48, and an empty stream becomes one block of sixteen 16s.
    if (ended) {
      const std::size_t pad = 16 - held % 16;
      std::fill_n(buffer.begin() + static_cast<std::ptrdiff_t>(held), pad,
                  static_cast<std::uint8_t>(pad));
      whole = held + pad;
    }
    const std::span<std::uint8_t> blocks(buffer.data(), whole);
    TRY(cipher.Process(blocks));
    // Both sums take the ciphertext, so they follow Process. The blocks go through in stream
    // order, as the cipher chains each one to the block before it.
    hmac.Update(blocks);
    blob_sha.Update(blocks);
    TRY(file.Append(blocks));
    held = ended ? 0 : held - whole;
    std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(whole), held, buffer.begin());
  }
  const ByteArray<32> full_mac = hmac.Finish();
  const ByteView mac = ByteView(full_mac).first(kMediaHmacLength);
  // The hash of the blob includes the shortened MAC, as in Upload, where Sha256 runs over the
  // finished blob.
  blob_sha.Update(mac);
  TRY_PREFIX(file.Append(mac), "failed to write checksum to file");
  blob.blob_length = file.Size();
  blob.file_sha256 = plain_sha.Finish();
  blob.file_enc_sha256 = blob_sha.Finish();
  return blob;
}

// `what` is the error text. Descriptors that cannot seek, such as pipes, fail here.
Result<void> SeekToStart(int fd, std::string_view what) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return Fail(Error::FromErrno(what, errno));
  return {};
}

// Reads from the descriptor's current position and moves it, so a caller that wants the content
// from its start has to seek first. The reader does not own `fd`, which must stay open while it is
// in use. A size of 0 means the end.
MediaReader ReadFileDescriptor(int fd) {
  return [fd](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    while (true) {
      const ssize_t size = ::read(fd, buffer.data(), buffer.size());
      if (size >= 0) return static_cast<std::size_t>(size);
      if (errno != EINTR) return Fail(Error::FromErrno("failed to read file", errno));
    }
  };
}

// The lambda is mutable because it shortens its own view by what it handed out, until it returns
// 0. The bytes are not copied up front, so they must outlive the reader.
MediaReader ReadMemory(ByteView data) {
  return [data](std::span<std::uint8_t> buffer) mutable -> Result<std::size_t> {
    const std::size_t size = std::min(buffer.size(), data.size());
    std::copy_n(data.begin(), size, buffer.begin());
    data = data.subspan(size);
    return size;
  };
}

// Copies the known texts of the answer into `response`. A field that is absent or null leaves its
// target as it was, while one of another kind fails the upload. Fields taken before such a failure
// stay written.
Result<void> ReadAnswer(const std::string& body, UploadResponse& response) {
  TRY_ASSIGN(const json::Value answer, json::Parse(body));
  if (answer.kind() != json::Kind::kObject) {
    return Fail("expected an object, not {}", json::KindName(answer.kind()));
  }
  const std::pair<std::string_view, std::string*> fields[] = {
      {"url", &response.url},
      {"direct_path", &response.direct_path},
      {"handle", &response.handle},
      {"object_id", &response.object_id},
  };
  for (const auto& [key, target] : fields) {
    const json::Value* value = answer.FindFoldingCase(key);
    if (value == nullptr || value->IsNull()) continue;
    if (value->kind() != json::Kind::kString) {
      return Fail("{} is {}, not a string", key, json::KindName(value->kind()));
    }
    *target = value->text();
  }
  return {};
}

}  // namespace

Result<UploadResponse> MediaClient::Upload(const Context& ctx, ByteView plaintext, MediaType type) {
  UploadResponse response{.file_length = plaintext.size()};
  response.media_key = RandomBytes(32);
  const ByteArray<32> file_sha256 = Sha256(plaintext);
  response.file_sha256 = ToBytes(file_sha256);
  const MediaKeys keys = GetMediaKeys(response.media_key, type);
  TRY_ASSIGN_PREFIX(const Bytes blob, EncryptBlob(plaintext, keys), "failed to encrypt file");
  const ByteArray<32> file_enc_sha256 = Sha256(blob);
  response.file_enc_sha256 = ToBytes(file_enc_sha256);
  // RawUpload gets a view of a hash inside the same `response` that it fills. That works because
  // ReadAnswer writes only the text fields and leaves the hashes alone.
  TRY(RawUpload(ctx, ReadMemory(blob), blob.size(), response.file_enc_sha256, type, false,
                response));
  return response;
}

// Needs two passes over the ciphertext: the hash in the URL is known only once all of it has been
// produced, so it is stored in a file first. A negative `temporary_fd` asks for a file of its own;
// any other descriptor is overwritten from its start and left open for the caller.
Result<UploadResponse> MediaClient::UploadReader(const Context& ctx, const MediaReader& plaintext,
                                                 MediaType type, int temporary_fd) {
  UploadResponse response;
  response.media_key = RandomBytes(32);
  const MediaKeys keys = GetMediaKeys(response.media_key, type);
  // Declared outside the block below so that the file stays open until the upload has ended.
  UniqueFd own_file;
  if (temporary_fd < 0) {
    std::error_code no_folder;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(no_folder);
    if (no_folder) return Fail("failed to create temporary file: {}", no_folder.message());
    std::string path = (folder / "tamsel-upload-XXXXXX").string();
    own_file = UniqueFd(::mkstemp(path.data()));
    if (!own_file) {
      return Fail(Error::FromErrno("failed to create temporary file", errno));
    }
    ::fcntl(own_file.get(), F_SETFD, FD_CLOEXEC);
    // Unlinked at once: the file lives only as long as it is open, whatever way this ends.
    ::unlink(path.c_str());
    temporary_fd = own_file.get();
  }
  TRY_ASSIGN_PREFIX(const StreamedBlob blob, EncryptStream(plaintext, keys, temporary_fd),
                    "failed to encrypt file");
  response.file_sha256 = ToBytes(blob.file_sha256);
  response.file_enc_sha256 = ToBytes(blob.file_enc_sha256);
  response.file_length = blob.file_length;
  // FileSink writes by offset and does not move the descriptor's position, which may be anywhere
  // in a file the caller gave, whereas the upload reads from that position.
  TRY(SeekToStart(temporary_fd, "failed to seek to start of temporary file"));
  TRY(RawUpload(ctx, ReadFileDescriptor(temporary_fd), blob.blob_length, response.file_enc_sha256,
                type, false, response));
  return response;
}

// Nothing is encrypted, so no media key is made and the hash of the plain data serves as the
// token.
Result<UploadResponse> MediaClient::UploadNewsletter(const Context& ctx, ByteView data,
                                                     MediaType type) {
  UploadResponse response{.file_length = data.size()};
  const ByteArray<32> file_sha256 = Sha256(data);
  response.file_sha256 = ToBytes(file_sha256);
  TRY(RawUpload(ctx, ReadMemory(data), data.size(), response.file_sha256, type, true, response));
  return response;
}

// Reads the file twice, once for hash and length and once as the request body. `fd` must be
// seekable and come positioned at its start, because the second pass begins there and has to
// deliver the bytes that were hashed.
Result<UploadResponse> MediaClient::UploadNewsletterReader(const Context& ctx, int fd,
                                                           MediaType type) {
  UploadResponse response;
  Sha256Stream sha;
  const MediaReader read = ReadFileDescriptor(fd);
  Bytes buffer(kChunkSize);
  while (true) {
    TRY_ASSIGN(const std::size_t size, read(buffer));
    if (size == 0) break;
    sha.Update(ByteView(buffer).first(size));
    response.file_length += size;
  }
  response.file_sha256 = ToBytes(sha.Finish());
  TRY(SeekToStart(fd, "failed to seek to start of data"));
  TRY(RawUpload(ctx, read, response.file_length, response.file_sha256, type, true, response));
  return response;
}

Result<void> MediaClient::RawUpload(const Context& ctx, const MediaReader& body, std::uint64_t size,
                                    ByteView file_hash, MediaType type, bool newsletter,
                                    UploadResponse& response) {
  TRY_ASSIGN(const MediaConn endpoints, Endpoints(ctx));
  const bool messenger = MessengerUserAgent().has_value();
  std::string mms_type(MmsType(type));
  // Replaced before the newsletter prefix is added, as the comparison would no longer match
  // afterwards. Audio goes to "mms/audio", with a messenger user agent to "wa-msgr/mms/ptt", and
  // for newsletters to "newsletter/newsletter-audio" or "newsletter/newsletter-ptt".
  if (messenger && mms_type == "audio") mms_type = "ptt";
  std::string_view prefix = messenger ? "wa-msgr/mms" : "mms";
  if (newsletter) {
    mms_type = "newsletter-" + mms_type;
    prefix = "newsletter";
  }
  // Stands in the path as it is and once more in the query, where Query escapes it.
  const std::string token = Base64(file_hash, Base64Form::kUrl);
  const std::string& host =
      messenger ? endpoints.hosts.back().hostname : endpoints.hosts.front().hostname;
  const std::string url = fmt::format("https://{}/{}/{}/{}?{}", host, prefix, mms_type, token,
                                      Query({{"auth", endpoints.auth}, {"token", token}}));
  TRY_ASSIGN_PREFIX(const http::Response answer,
                    Http().Do(ctx, {.method = "POST",
                                    .url = url,
                                    .headers = RequestHeaders(false),
                                    .body_reader = body,
                                    .body_size = size,
                                    .max_body_bytes = kMaxUploadAnswer}),
                    "failed to execute request");
  // The body is parsed only after a 200; DeleteMedia takes the whole 2xx range and ignores the
  // body.
  if (answer.status != 200) return Fail("upload failed with status code {}", answer.status);
  TRY_PREFIX(ReadAnswer(answer.body, response), "failed to parse upload response");
  return {};
}

Result<void> MediaClient::DeleteMedia(const Context& ctx, MediaType type,
                                      std::string_view direct_path, ByteView file_enc_sha256,
                                      std::string_view enc_handle) {
  TRY_ASSIGN(const MediaConn endpoints, Endpoints(ctx));
  // The path without its query names the blob; a path that is all query is taken whole.
  if (const std::size_t query = direct_path.find('?');
      query != 0 && query != std::string_view::npos) {
    // "/a/b?c=1" becomes "/a/b", while "?c=1" is kept.
    direct_path = direct_path.substr(0, query);
  }
  const std::string token = Base64(file_enc_sha256, Base64Form::kUrl);
  const std::string d_md = Base64(direct_path, Base64Form::kRawUrl);
  // Without a handle its key is left out altogether rather than sent empty. Both lists are in
  // sorted order, as Query does not sort.
  const std::string query =
      enc_handle.empty() ? Query({{"auth", endpoints.auth}, {"d_md", d_md}, {"token", token}})
                         : Query({{"auth", endpoints.auth},
                                  {"d_md", d_md},
                                  {"e_handle", enc_handle},
                                  {"token", token}});
  const std::string url = fmt::format("https://{}/mms/{}/{}?{}", endpoints.hosts.front().hostname,
                                      MmsType(type), token, query);
  TRY_ASSIGN_PREFIX(const http::Response answer,
                    Http().Do(ctx, {.method = "DELETE",
                                    .url = url,
                                    .headers = RequestHeaders(false),
                                    .max_body_bytes = kMaxUploadAnswer}),
                    "failed to execute request");
  if (answer.status < 200 || answer.status > 299) {
    return Fail("media delete failed with status code {}", answer.status);
  }
  return {};
}

}  // namespace ostrel::tamsel
