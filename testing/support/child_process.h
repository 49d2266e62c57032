#pragma once

// A program that a test starts as the desktop shell would: a fresh process with the test's
// environment plus some settings, its standard output and error read on one pipe. It is killed
// and reaped when the object goes, so that no test leaves a process behind. A thread reads the
// output all along, so that a talkative program never blocks on a full pipe.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/time.h"

namespace ostrel::test {

// The environment of a gateway of its own: this data folder and port, loopback only, no key, no
// parent to watch, and none of the surrounding settings that would change either.
std::map<std::string, std::string> GatewayEnv(const std::string& data_dir, std::uint16_t port);

class ChildProcess {
 public:
  // `env` replaces or adds variables; an empty value sets the variable empty.
  ChildProcess(std::string program, std::vector<std::string> args,
               const std::map<std::string, std::string>& env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Whether the output shows `piece` in time.
  bool Logs(std::string_view piece, Duration patience = 30s) const;
  // All the output so far.
  std::string log() const;

  // The exit status, once the process has ended by itself; 128 plus the signal that ended it.
  std::optional<int> Wait(Duration patience = 30s);
  // SIGKILL, then reaps it.
  void Kill();

 private:
  // Shared with the reader, which may outlive this object while descendants hold the pipe.
  struct Output {
    std::mutex mutex;
    std::string text;  // guarded by mutex
  };

  pid_t pid_ = -1;
  std::shared_ptr<Output> output_ = std::make_shared<Output>();
  std::thread reader_;
};

}  // namespace ostrel::test
