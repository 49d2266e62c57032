#pragma once

// Starting the shell again in the same process, as a retry of the boot and an installed update
// do. The new image starts as the first one did: with the descriptors that the shell's launcher
// gave it, and without the children and descriptors of the image before.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"

namespace ostrel::desktop {

// The descriptors open when the program started, which its launcher gave it (a terminal's, or a
// pipe through which the launcher learns of the end). Each is known by its number and the file it
// refers to, so that a number the shell closed and used again for something else is not taken
// for the launcher's.
class LaunchDescriptors {
 public:
  // The descriptors open now. Call first thing, before anything of the shell opens one.
  static LaunchDescriptors Now();

  // Marks every other open descriptor close-on-exec, so that an exec ends them all.
  void CloseOthersOnExec() const;

  // The descriptors open now that are not the launcher's, for tests.
  std::vector<int> Others() const;

 private:
  struct Open {
    int fd;
    dev_t device;
    ino_t inode;
  };
  std::vector<Open> open_;
};

// Takes down every child process of the shell that is left, terminate-then-force, and collects
// them, so that none outlives the image that started it. Once the event loop and the sidecars are
// gone, these are the web engine's helpers: they end only when their descriptors to the shell
// close, which an exec that keeps the process does not do. Blocks for up to `grace` and a little.
// Returns the pids that needed SIGKILL.
std::vector<std::uint32_t> EndLeftChildren(Duration grace, Duration step);

// EndLeftChildren, then CloseOthersOnExec, then executes `program` with `arguments` in this
// process. Writes a line to standard error and ends the process with status 1 when that fails.
[[noreturn]] void Restart(const std::string& program, const std::vector<std::string>& arguments,
                          const LaunchDescriptors& launch);

}  // namespace ostrel::desktop
