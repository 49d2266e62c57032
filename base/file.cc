/*
 * Wraps the POSIX file calls so that failures come back as a Result. ReadFile and WriteFile open
 * through OpenFile and hold the descriptor in a UniqueFd, so their early returns close it too.
 */
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace ostrel {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Moving an object onto itself must not close the descriptor it is to keep.
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

void UniqueFd::Close() {
  if (fd_ >= 0) ::close(Release());
}

Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode) {
  // Built before the call, since an allocation between open and the reading of errno could
  // overwrite errno.
  const std::string what = "open " + path;
  UniqueFd file(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!file) return Fail(Error::FromErrno(what, errno));
  return file;
}

Result<void> WriteAll(int fd, ByteView data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written >= 0) {
      // A write may take only a part: with 4 of 10 bytes written, the next round offers the last
      // 6.
      data = data.subspan(written);
    } else if (errno != EINTR) {
      return Fail(Error::FromErrno("write", errno));
    }
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  TRY_ASSIGN(const UniqueFd file, OpenFile(path, O_RDONLY));
  std::string content;
  char buffer[16 * 1024];
  // Zero means end of file and ends the loop; -1 enters it, and EINTR just reads again.
  while (const ssize_t size = ::read(file.get(), buffer, sizeof buffer)) {
    if (size > 0) {
      content.append(buffer, size);
    } else if (const int failure = errno; failure != EINTR) {
      return Fail(Error::FromErrno("read " + path, failure));
    }
  }
  return content;
}

Result<void> WriteFile(const std::string& path, ByteView content, mode_t mode) {
  TRY_ASSIGN(const UniqueFd file, OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  TRY_PREFIX(WriteAll(file.get(), content), "{}", path);
  return {};
}

Result<void> PreallocateFile(int fd, std::uint64_t size) {
  if (size == 0) return {};
  // off_t is signed, so a larger size would not survive the cast below.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return Fail("cannot reserve {} bytes", size);
  }
#if defined(__APPLE__)
  fstore_t store{.fst_flags = F_ALLOCATEALL,
                 .fst_posmode = F_PEOFPOSMODE,
                 .fst_offset = 0,
                 .fst_length = static_cast<off_t>(size)};
  const int result = ::fcntl(fd, F_PREALLOCATE, &store);
  const bool unsupported = result != 0 && (errno == ENOTSUP || errno == EOPNOTSUPP);
#else
  int result;
  do {
    // KEEP_SIZE leaves the file's length alone, so readers see no tail of zeros.
    result = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  const bool unsupported = result != 0 && errno == EOPNOTSUPP;  // ENOTSUP is the same number here
#endif
  // A file system that cannot reserve space is no error: the writes claim it as they go.
  if (result == 0 || unsupported) return {};
  return Fail(Error::FromErrno(fmt::format("reserve {} bytes", size), errno));
}

}  // namespace ostrel
