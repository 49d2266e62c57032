#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"

namespace ostrel {

// Owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd() { Close(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  int Release() { return std::exchange(fd_, -1); }
  void Close();

 private:
  int fd_ = -1;
};

// The errors of these calls carry a std::error_code.

// open(2), always close-on-exec.
Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode = 0644);
Result<void> WriteAll(int fd, ByteView data);
Result<std::string> ReadFile(const std::string& path);
// Reserves disk space for the first `size` bytes of the file without changing its size, so that
// writing it later does not grow it piece by piece. Succeeds without reserving where the file
// system cannot.
Result<void> PreallocateFile(int fd, std::uint64_t size);
// Creates the file or replaces its content.
Result<void> WriteFile(const std::string& path, ByteView content, mode_t mode = 0644);

}  // namespace ostrel
