/*
 * Keeps a download's bytes either in a memory buffer with a size limit or in a file. The file
 * variant counts the content in size_ and derives each offset from it, so the descriptor's own
 * position plays no part. Both hand the content to a changer in place, memory as one piece and
 * files chunk by chunk.
 */
#include "tamsel/media/sink.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"

namespace ostrel::tamsel::internal {
namespace {

constexpr std::size_t kChunkSize = 32 * 1024;

// Loops because one pwrite may take only part of `data`. Interrupted calls are repeated; a result
// of 0 counts as failure, as the loop could otherwise spin forever.
Result<void> WriteAt(int fd, ByteView data, std::uint64_t offset) {
  while (!data.empty()) {
    const ssize_t written = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return Fail(Error::FromErrno("failed to write file", errno));
    data = data.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

Result<void> ReadAt(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  while (!buffer.empty()) {
    const ssize_t size = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (size < 0 && errno == EINTR) continue;
    if (size < 0) return Fail(Error::FromErrno("failed to read file", errno));
    // The end of the file with bytes still wanted is an error, so success means a full buffer.
    if (size == 0) return Fail("failed to read file: it ended early");
    buffer = buffer.subspan(static_cast<std::size_t>(size));
    offset += static_cast<std::uint64_t>(size);
  }
  return {};
}

}  // namespace

Result<void> MemorySink::Reset() {
  data_.clear();
  return {};
}

Result<void> MemorySink::Reserve(std::uint64_t size) {
  // Subtracting avoids the overflow that adding a huge announced size could cause. It relies on
  // data_ being no longer than limit_, which Append sees to.
  if (size > limit_ - data_.size()) {
    return Fail("media of {} bytes is beyond the {} bytes that memory downloads take", size,
                limit_);
  }
  data_.reserve(data_.size() + size);
  return {};
}

Result<void> MemorySink::Append(ByteView piece) {
  if (piece.size() > limit_ - data_.size()) {
    return Fail("media is beyond the {} bytes that memory downloads take", limit_);
  }
  ostrel::Append(data_, piece);
  return {};
}

Result<void> MemorySink::CutTail(std::span<std::uint8_t> tail) {
  if (tail.size() > data_.size())
    return Fail("cannot cut {} bytes off {}", tail.size(), data_.size());
  std::copy(data_.end() - static_cast<std::ptrdiff_t>(tail.size()), data_.end(), tail.begin());
  data_.resize(data_.size() - tail.size());
  return {};
}

Result<void> MemorySink::Change(const Changer& changer) { return changer(data_); }

Result<void> MemorySink::Truncate(std::uint64_t size) {
  data_.resize(std::min<std::uint64_t>(size, data_.size()));
  return {};
}

Result<void> FileSink::Reset() {
  size_ = 0;
  return Truncate(0);
}

Result<void> FileSink::Reserve(std::uint64_t size) {
  TRY_PREFIX(PreallocateFile(fd_, size_ + size), "failed to preallocate file");
  return {};
}

Result<void> FileSink::Append(ByteView piece) {
  TRY(WriteAt(fd_, piece, size_));
  // Counted only after the whole write succeeded, so the next piece overwrites what a failed one
  // left behind.
  size_ += piece.size();
  return {};
}

Result<void> FileSink::CutTail(std::span<std::uint8_t> tail) {
  if (tail.size() > size_) return Fail("cannot cut {} bytes off {}", tail.size(), size_);
  // Read before the cut, which discards these bytes; Truncate then lowers size_ as well.
  TRY_PREFIX(ReadAt(fd_, tail, size_ - tail.size()), "failed to read MAC from file");
  TRY_PREFIX(Truncate(size_ - tail.size()), "failed to truncate file to remove MAC");
  return {};
}

// 32 KiB is a multiple of 16, so only the last piece can end inside a block: 40000 bytes pass as
// 32768 and 7232. An error midway leaves the earlier pieces changed.
Result<void> FileSink::Change(const Changer& changer) {
  Bytes buffer(kChunkSize);
  for (std::uint64_t offset = 0; offset < size_; offset += kChunkSize) {
    const std::span<std::uint8_t> piece(buffer.data(),
                                        std::min<std::uint64_t>(kChunkSize, size_ - offset));
    TRY(ReadAt(fd_, piece, offset));
    TRY(changer(piece));
    TRY(WriteAt(fd_, piece, offset));
  }
  return {};
}

Result<void> FileSink::Truncate(std::uint64_t size) {
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return Fail(Error::FromErrno("failed to truncate file", errno));
  }
  size_ = size;
  return {};
}

}  // namespace ostrel::tamsel::internal
