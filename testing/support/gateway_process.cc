/*
 * Starts a program with an edited copy of the test's environment and collects its standard error
 * in memory. The constructor spawns the child and gives the pipe's read end to a thread running
 * Read, which appends to `log_` under `mutex_` and wakes callers waiting in Logs. Wait reaps a
 * child that ended by itself and sets `pid_` to -1, which tells the destructor that nothing is
 * left to kill.
 */
#include "testing/support/gateway_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "base/text.h"
#include "testing/support/eventually.h"

extern char** environ;

namespace ostrel::test {

std::map<std::string, std::string> GatewayEnv(const std::string& data_dir, std::uint16_t port) {
  // An empty value still has an effect: the constructor leaves out the inherited variable of that
  // name, so a PORT set around the test does not reach the gateway.
  return {{"OSTREL_DATA_DIR", data_dir},
          {"CHANNEL_PORT", std::to_string(port)},
          {"PORT", ""},
          {"CHANNEL_GLOBAL_API_KEY", ""},
          {"GLOBAL_API_KEY", ""},
          {"OSTREL_PARENT_PID", ""},
          {"ENVIRONMENT", ""},
          {"CHANNEL_ENVIRONMENT", ""}};
}

GatewayProcess::GatewayProcess(const std::string& program,
                               const std::map<std::string, std::string>& env) {
  std::array<int, 2> pipe_fds{};
  if (::pipe(pipe_fds.data()) != 0) return;
  UniqueFd read_end(pipe_fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> texts;
  for (char** each = environ; *each != nullptr; ++each) {
    const std::string_view entry = *each;
    const auto halves = Cut(entry, "=");
    if (halves && !env.contains(std::string(halves->first))) texts.emplace_back(entry);
  }
  for (const auto& [name, value] : env) texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once `texts` is complete, since a growing vector moves its strings and
  // would leave them dangling.
  for (std::string& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string argv0 = program;
  char* argv[] = {argv0.data(), nullptr};
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // Read sees the end of the pipe only when no write end is open, hence the close just above: with
  // this process's own copy open, joining the thread would never finish.
  reader_ = std::jthread([this, fd = std::move(read_end)]() mutable { Read(std::move(fd)); });
}

GatewayProcess::~GatewayProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The reader ends with the pipe: once every process that holds its other end has gone.
}

bool GatewayProcess::Logs(std::string_view piece, Duration patience) {
  std::unique_lock lock(mutex_);
  // The whole log is searched at each wake-up, so a piece logged before the call, or split over
  // two reads, is found too.
  return grown_.wait_for(lock, patience, [&] { return log_.contains(piece); });
}

std::string GatewayProcess::log() const {
  const std::lock_guard lock(mutex_);
  return log_;
}

std::optional<int> GatewayProcess::Wait(Duration patience) {
  int status = 0;
  const bool ended =
      Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, patience);
  if (!ended) return std::nullopt;
  // A reaped pid may be given to another process, which the destructor would then kill.
  pid_ = -1;
  if (reader_.joinable()) reader_.join();  // everything it wrote is in the log
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void GatewayProcess::Read(UniqueFd fd) {
  std::array<char, 65536> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const std::lock_guard lock(mutex_);
    log_.append(chunk.data(), static_cast<std::size_t>(n));
    grown_.notify_all();
  }
}

}  // namespace ostrel::test
