/*
 * Runs a program with its stdout and stderr joined in one pipe, which a background thread drains
 * into a shared, mutex-guarded text. The log functions read that text while the child runs, and
 * Kill and Wait both reap the child and set pid_ to -1.
 */
#include "testing/support/child_process.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/file.h"
#include "testing/support/eventually.h"

extern char** environ;

namespace ostrel::test {

// The empty values are not idle: a name listed here displaces the inherited variable, so settings
// of the developer's shell do not reach the child.
std::map<std::string, std::string> GatewayEnv(const std::string& data_dir, std::uint16_t port) {
  return {{"OSTREL_DATA_DIR", data_dir},
          {"CHANNEL_PORT", std::to_string(port)},
          {"PORT", ""},
          {"CHANNEL_GLOBAL_API_KEY", ""},
          {"GLOBAL_API_KEY", ""},
          {"OSTREL_PARENT_PID", ""},
          {"ENVIRONMENT", ""},
          {"CHANNEL_ENVIRONMENT", ""}};
}

ChildProcess::ChildProcess(std::string program, std::vector<std::string> args,
                           const std::map<std::string, std::string>& env) {
  std::array<int, 2> pipe_fds{};
  if (::pipe(pipe_fds.data()) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> texts;
  for (char** each = environ; *each != nullptr; ++each) {
    const std::string_view entry = *each;
    const std::size_t equals = entry.find('=');
    // Inherited entries are dropped when env names them, so no name appears twice with different
    // values.
    if (equals == std::string_view::npos || !env.contains(std::string(entry.substr(0, equals)))) {
      texts.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : env) texts.push_back(fmt::format("{}={}", name, value));
  std::vector<char*> envp;
  envp.reserve(texts.size() + 1);
  // The pointers refer into texts, which must not grow or change from here until the spawn.
  for (std::string& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{program.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The thread captures copies and owns the read end, never touching this, because the destructor
  // may detach it and it can then outlive the object.
  reader_ = std::thread([output = output_, pipe = UniqueFd(pipe_fds[0])] {
    std::array<char, 65536> chunk{};
    for (;;) {
      const ssize_t n = ::read(pipe.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // every writer has gone
      const std::lock_guard lock(output->mutex);
      output->text.append(chunk.data(), static_cast<std::size_t>(n));
    }
  });
}

ChildProcess::~ChildProcess() {
  Kill();
  // Descendants that inherited the pipe would keep it open; the program itself is gone.
  if (reader_.joinable()) reader_.detach();
}

void ChildProcess::Kill() {
  // A pid of -1 would make kill signal every process it may reach, so this guard is essential.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool ChildProcess::Logs(std::string_view piece, Duration patience) const {
  return Eventually([&] { return log().contains(piece); }, patience);
}

std::string ChildProcess::log() const {
  const std::lock_guard lock(output_->mutex);
  return output_->text;
}

std::optional<int> ChildProcess::Wait(Duration patience) {
  int status = 0;
  const bool ended =
      Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, patience);
  if (!ended) return std::nullopt;
  pid_ = -1;
  if (reader_.joinable()) reader_.join();  // the rest of the output
  // A death by signal is reported the way shells do: SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace ostrel::test
