#pragma once

// A program started as the desktop shell starts the gateway: the test's environment with `env`
// laid over it (an empty value empties a variable), standard error on a pipe that a thread of
// this object reads all the time, as the shell does, so that the program never waits to log.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/file.h"
#include "base/time.h"

namespace ostrel::test {

// What a gateway of its own needs: this data folder and port, loopback only, no key, no parent to
// watch, and none of the surrounding environment's settings that change either.
std::map<std::string, std::string> GatewayEnv(const std::string& data_dir, std::uint16_t port);

class GatewayProcess {
 public:
  GatewayProcess(const std::string& program, const std::map<std::string, std::string>& env);
  // Kills the process if it still runs.
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // -1 when it could not be started.
  pid_t pid() const { return pid_; }

  // Whether standard error shows `piece` in time.
  bool Logs(std::string_view piece, Duration patience = std::chrono::seconds(30));
  // What standard error has shown so far.
  std::string log() const;

  // The exit status, once the process has ended by itself; 128 plus the signal that ended it.
  std::optional<int> Wait(Duration patience = std::chrono::seconds(30));

 private:
  void Read(UniqueFd fd);

  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable grown_;
  std::string log_;  // guarded by mutex_
  std::jthread reader_;
};

}  // namespace ostrel::test
