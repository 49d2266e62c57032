#pragma once

// Where a download goes. One download loop serves memory and files through this.

#include <cstdint>
#include <functional>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

namespace ostrel::tamsel::internal {

class MediaSink {
 public:
  // Changes a piece of the content in place. Pieces are whole 16-byte blocks where the content is.
  using Changer = std::function<Result<void>(std::span<std::uint8_t> piece)>;

  virtual ~MediaSink() = default;

  // Empties the sink, before each attempt.
  virtual Result<void> Reset() = 0;
  // Room for `size` more bytes, as the response announced.
  virtual Result<void> Reserve(std::uint64_t size) = 0;
  virtual Result<void> Append(ByteView piece) = 0;
  virtual std::uint64_t Size() const = 0;
  // Moves the last `tail.size()` bytes of the content into `tail`.
  virtual Result<void> CutTail(std::span<std::uint8_t> tail) = 0;
  // Runs the whole content through `changer`, in order.
  virtual Result<void> Change(const Changer& changer) = 0;
  virtual Result<void> Truncate(std::uint64_t size) = 0;
};

// Into memory, up to `limit` bytes.
class MemorySink final : public MediaSink {
 public:
  explicit MemorySink(std::size_t limit) : limit_(limit) {}

  Result<void> Reset() override;
  Result<void> Reserve(std::uint64_t size) override;
  Result<void> Append(ByteView piece) override;
  std::uint64_t Size() const override { return data_.size(); }
  Result<void> CutTail(std::span<std::uint8_t> tail) override;
  Result<void> Change(const Changer& changer) override;
  Result<void> Truncate(std::uint64_t size) override;

  Bytes& data() { return data_; }

 private:
  const std::size_t limit_;
  Bytes data_;
};

// Into a file that the caller owns, from its start, by positioned reads and writes, in pieces
// of at most 32 KiB.
class FileSink final : public MediaSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}

  Result<void> Reset() override;
  Result<void> Reserve(std::uint64_t size) override;
  Result<void> Append(ByteView piece) override;
  std::uint64_t Size() const override { return size_; }
  Result<void> CutTail(std::span<std::uint8_t> tail) override;
  Result<void> Change(const Changer& changer) override;
  Result<void> Truncate(std::uint64_t size) override;

 private:
  const int fd_;
  std::uint64_t size_ = 0;
};

}  // namespace ostrel::tamsel::internal
