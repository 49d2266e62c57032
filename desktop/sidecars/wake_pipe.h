#pragma once

#include "base/error.h"
#include "base/file.h"

namespace ostrel::sidecars {

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose ends both close on exec, from the start where the system allows.
Result<PipeEnds> NewPipe();

// A pipe that a thread waiting in poll(2) watches beside its other descriptors, so that another
// thread, or a signal handler, can wake it. Both ends close on exec and never block.
class WakePipe {
 public:
  static Result<WakePipe> New();

  // Safe from any thread and from a signal handler.
  void Notify(unsigned char byte = 0) const;
  // The descriptor to poll for reading.
  int fd() const { return read_.get(); }
  int write_fd() const { return write_.get(); }
  // Reads what is waiting, handing each byte to `take`.
  template <typename Take>
  void Drain(Take take) const {
    unsigned char bytes[64];
    while (true) {
      const long size = ReadSome(bytes, sizeof bytes);
      if (size <= 0) return;
      for (long i = 0; i < size; ++i) take(bytes[i]);
    }
  }

 private:
  WakePipe(UniqueFd read, UniqueFd write) : read_(std::move(read)), write_(std::move(write)) {}
  long ReadSome(unsigned char* bytes, unsigned long size) const;

  UniqueFd read_;
  UniqueFd write_;
};

}  // namespace ostrel::sidecars
