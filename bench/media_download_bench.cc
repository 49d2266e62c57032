// A 200 MB media download into a file, beside a plain fetch of the same blob over the same
// loopback TLS host that does the same cipher and hashes on the fly and keeps nothing. The file
// download must reach 0.6 of the fetch's speed and raise peak memory by at most 16 MiB.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

#include "base/cipher.h"
#include "base/digest.h"
#include "base/file.h"
#include "tamsel/media/media.h"
#include "testing/media_hosts/media_host.h"
#include "testing/support/must.h"
#include "testing/support/temp_dir.h"

namespace ostrel {
namespace {

using tamsel::MediaType;
using test::Must;

constexpr std::uint64_t kSize = 200'000'000;

// Kilobytes of the process's resident memory: now, or at its peak since the last reset.
std::int64_t MemoryKb(std::string_view field) {
  // Each line is a name, a colon, padding and a number, such as "VmRSS:     5120 kB".
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The field is passed with its colon. One more character is skipped, stoll passes over the
    // remaining padding and stops at the unit, so the example gives 5120.
    if (line.starts_with(field)) return std::stoll(line.substr(field.size() + 1));
  }
  return 0;
}

// Writing 5 here makes Linux set the peak (VmHWM) back to the present resident size. The temporary
// stream is flushed and closed at the end of the statement, so the reset is done on return.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Answers each refresh with the same single host, so the media client under test talks to the
// local server.
class FixedHosts final : public tamsel::MediaConnection {
 public:
  explicit FixedHosts(std::string host) { endpoints_.hosts = {{std::move(host)}}; }
  Result<tamsel::MediaConn> RefreshMediaConn(const Context&) override { return endpoints_; }

 private:
  tamsel::MediaConn endpoints_;
};

// A blob of 200 MB made by the upload code, served from a file.
struct World {
  // Works in two stages: a short-lived host answers the upload while the encrypted blob goes to
  // blob_file, then a second host serves that file for the benchmarks. The first host and its
  // client end with the constructor.
  World() {
    const std::string blob_path = folder / "blob";
    auto uploader = Must(test::MediaHost::Start(*authority, [](const test::MediaRequest&) {
      return test::MediaReply{.body = R"({"direct_path":"/blob?ccb=1"})"};
    }));
    FixedHosts upload_hosts(uploader->host());
    tamsel::MediaClient upload_client(upload_hosts, {.http = {.ca_file = authority->ca_file()}},
                                      {});
    const UniqueFd blob_file = Must(OpenFile(blob_path, O_RDWR | O_CREAT | O_TRUNC));
    std::uint64_t made = 0;
    uploaded = Must(upload_client.UploadReader(
        {},
        [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
          // The last piece is cut to what remains, and 0 then signals the end. With 1,000 bytes
          // left and a 65,536-byte buffer this returns 1,000, then 0.
          const std::size_t size = std::min<std::uint64_t>(buffer.size(), kSize - made);
          // Each byte is the low 8 bits of its offset in the whole stream (offset 257 gives 1), so
          // the content does not depend on how the reader is called, and the 200 MB are never held
          // at once.
          for (std::size_t i = 0; i < size; ++i) buffer[i] = static_cast<std::uint8_t>(made + i);
          made += size;
          return size;
        },
        MediaType::kVideo, blob_file.get()));
    // The path is captured by value because the handler outlives this constructor's local.
    host = Must(test::MediaHost::Start(*authority, [blob_path](const test::MediaRequest&) {
      return test::MediaReply{.body_file = blob_path};
    }));
    hosts = std::make_unique<FixedHosts>(host->host());
    client = std::make_unique<tamsel::MediaClient>(
        *hosts, tamsel::MediaSettings{.http = {.ca_file = authority->ca_file()}}, Logger());
  }

  tamsel::DownloadableMessage Message() const {
    return {.media_type = MediaType::kVideo,
            .direct_path = uploaded.direct_path,
            .media_key = ToString(uploaded.media_key),
            .file_enc_sha256 = ToString(uploaded.file_enc_sha256),
            .file_sha256 = ToString(uploaded.file_sha256),
            .file_length = uploaded.file_length};
  }

  // Order matters: folder and authority are ready before the constructor body uses them, and the
  // client is destroyed before the hosts object it was given.
  test::TempDir folder;
  std::unique_ptr<test::TestAuthority> authority = Must(test::TestAuthority::New());
  tamsel::UploadResponse uploaded;
  std::unique_ptr<test::MediaHost> host;
  std::unique_ptr<FixedHosts> hosts;
  std::unique_ptr<tamsel::MediaClient> client;
};

// Built on the first call and shared, so the blob is made once, ahead of either timed loop.
World& TheWorld() {
  static World world;
  return world;
}

// Filled by the benchmarks and read by main. Each pass overwrites the time, so the last one
// counts; 0 means the benchmark did not run.
double plain_seconds = 0;
double file_seconds = 0;
double file_memory_mib = 0;

// The floor: the same bytes fetched, hashed, authenticated and decrypted as they arrive.
void BM_PlainFetch(benchmark::State& state) {
  World& world = TheWorld();
  const http::Client client({.ca_file = world.authority->ca_file()});
  const tamsel::MediaKeys keys = tamsel::GetMediaKeys(world.uploaded.media_key, MediaType::kVideo);
  const std::string url = "https://" + world.host->host() + world.uploaded.direct_path;
  for (auto _ : state) {
    const Stopwatch watch;
    // Hashes, cipher and pending bytes start afresh in every pass, since their state belongs to
    // one blob.
    Sha256Stream blob_sha, plain_sha;
    HmacSha256Stream hmac(keys.mac_key);
    // The MAC covers the IV ahead of the ciphertext, so this comes before any piece.
    hmac.Update(keys.iv);
    auto cipher =
        Must(Aes256CbcBlocks::New(keys.cipher_key, keys.iv, Aes256CbcBlocks::Direction::kDecrypt));
    Bytes pending;
    const auto response = Must(client.Stream({}, {.url = url}, [&](ByteView piece) -> Result<void> {
      blob_sha.Update(piece);
      Append(pending, piece);
      // Everything but the last 10 bytes seen, in whole blocks, is ciphertext for certain.
      const std::size_t ready = pending.size() > 26 ? (pending.size() - 26) / 16 * 16 : 0;
      // The order is fixed: the cipher decrypts in place, so the MAC must read these bytes before
      // it and the plaintext hash after it. With 100 bytes pending, 74 / 16 * 16 = 64 are handled
      // and 36 stay; at 26 or fewer nothing is, which also keeps the unsigned subtraction from
      // wrapping.
      hmac.Update(ByteView(pending).first(ready));
      TRY(cipher.Process(std::span(pending).first(ready)));
      plain_sha.Update(ByteView(pending).first(ready));
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(ready));
      return {};
    }));
    // These keep the compiler from dropping work whose results are not otherwise used.
    benchmark::DoNotOptimize(response.status);
    benchmark::DoNotOptimize(blob_sha.Finish());
    benchmark::DoNotOptimize(hmac.Finish());
    benchmark::DoNotOptimize(plain_sha.Finish());
    plain_seconds = std::chrono::duration<double>(watch.Elapsed()).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_PlainFetch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DownloadToFile(benchmark::State& state) {
  World& world = TheWorld();
  const std::string path = world.folder / "download";
  const tamsel::DownloadableMessage message = world.Message();
  // Done after the world is built, so the peak of making the blob or of an earlier benchmark is
  // not charged to the download.
  ResetPeakMemory();
  const std::int64_t before = MemoryKb("VmRSS:");
  for (auto _ : state) {
    const Stopwatch watch;
    // Truncated in each pass, so every download starts from an empty file; opening it is part of
    // the time.
    const UniqueFd file = Must(OpenFile(path, O_RDWR | O_CREAT | O_TRUNC));
    Must(world.client->DownloadToFile({}, message, file.get()));
    file_seconds = std::chrono::duration<double>(watch.Elapsed()).count();
  }
  // Peak minus the resident size at the start, over all passes: 8,192 kB of growth gives 8 MiB.
  file_memory_mib = static_cast<double>(MemoryKb("VmHWM:") - before) / 1024;
  state.counters["peak_memory_growth_MiB"] = file_memory_mib;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_DownloadToFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using ostrel::file_memory_mib, ostrel::file_seconds, ostrel::plain_seconds;
  // Both figures are needed for the ratio; when a filter leaves one benchmark out, nothing is
  // judged and the exit code is 0.
  if (plain_seconds > 0 && file_seconds > 0) {
    // Speed is the inverse of time over the same bytes: 1.2 s for the plain fetch and 1.5 s for
    // the file give 0.80, which passes.
    const double ratio = plain_seconds / file_seconds;
    std::cout << fmt::format(
        "file download: {:.2f} of the plain fetch's speed (floor 0.60), peak memory +{:.1f} MiB "
        "(ceiling 16)\n",
        ratio, file_memory_mib);
    return ratio >= 0.6 && file_memory_mib <= 16 ? 0 : 1;
  }
  return 0;
}
