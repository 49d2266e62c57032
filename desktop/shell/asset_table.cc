/*
 * Answers lookups in an asset table by binary search and unpacks the Brotli stream anew for each
 * request, keeping no cache. The same search serves the asset list and the per-page hash list, and
 * the table is only read.
 */
#include "desktop/shell/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace ostrel::desktop {
namespace {

// No asset of ours comes near this; a stream that claims more is damaged.
constexpr std::size_t kMaxPlainSize = 64 << 20;

// The entries must be sorted by `key`: for an absent key lower_bound gives a neighbour or the end,
// hence the two tests before it counts as a hit. The result points into the table.
template <typename Entry>
const Entry* Find(std::span<const Entry> entries, std::string_view key) {
  auto found =
      std::lower_bound(entries.begin(), entries.end(), key,
                       [](const Entry& entry, std::string_view k) { return entry.key < k; });
  if (found == entries.end() || found->key != key) return nullptr;
  return &*found;
}

std::optional<std::string> Decompress(std::string_view stored) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string plain;
  auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  std::size_t available_in = stored.size();
  std::uint8_t buffer[16384];
  for (;;) {
    // Output restarts at the front of the buffer on each pass, while the input position carries
    // over; 40000 plain bytes take at least three passes.
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    plain.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    // Checked per chunk, so an oversized stream is dropped at most 16384 bytes past the limit.
    if (plain.size() > kMaxPlainSize) return std::nullopt;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;  // trailing bytes: not one stream
        return plain;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

bool HasAsset(const AssetTable& table, std::string_view key) {
  return Find(table.assets, key) != nullptr;
}

std::optional<std::string> GetAsset(const AssetTable& table, std::string_view key) {
  const Asset* asset = Find(table.assets, key);
  if (asset == nullptr) return std::nullopt;
  return Decompress(asset->stored);
}

std::vector<std::string_view> HashSources(const AssetTable& table, std::string_view key) {
  std::vector<std::string_view> sources(table.script.begin(), table.script.end());
  // A key without a page entry is no error: it gets the script hashes alone.
  if (const PageHashes* page = Find(table.pages, key)) {
    sources.insert(sources.end(), page->sources.begin(), page->sources.end());
  }
  return sources;
}

}  // namespace ostrel::desktop
