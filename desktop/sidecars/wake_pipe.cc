/*
 * Makes the pipes that wake a polling thread: New takes a pair from NewPipe and makes both ends
 * non-blocking, Notify writes a byte, and Drain reads through ReadSome until nothing is left.
 */
#include "desktop/sidecars/wake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace ostrel::sidecars {

Result<PipeEnds> NewPipe() {
  int ends[2];
#if defined(__APPLE__)
  if (::pipe(ends) != 0) return Fail(Error::FromErrno("pipe", errno));
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
#else
  // Setting the flag in the same call leaves no moment in which another thread's fork and exec
  // could inherit the ends.
  if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
#endif
  return PipeEnds{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

Result<WakePipe> WakePipe::New() {
  TRY_ASSIGN(PipeEnds ends, NewPipe());
  // The references avoid copying the descriptors' owners into the list.
  for (const UniqueFd& end : {std::cref(ends.read), std::cref(ends.write)}) {
    ::fcntl(end.get(), F_SETFL, ::fcntl(end.get(), F_GETFL) | O_NONBLOCK);
  }
  return WakePipe(std::move(ends.read), std::move(ends.write));
}

void WakePipe::Notify(unsigned char byte) const {
  const int saved = errno;  // a signal handler must leave errno as it found it
  (void)!::write(write_.get(), &byte, 1);
  errno = saved;
}

// On an empty pipe read fails with EAGAIN, and the negative result ends Drain's loop.
long WakePipe::ReadSome(unsigned char* bytes, unsigned long size) const {
  long got;
  do {
    got = ::read(read_.get(), bytes, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace ostrel::sidecars
